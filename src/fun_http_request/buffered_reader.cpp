#include "fun_http_request/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/fatal.h"
#include "common/huge_pages.h"

namespace brax {
namespace {

constexpr std::size_t kMinGrowth = 64 * 1024;
constexpr std::size_t kMaxGrowth = 64 * 1024 * 1024;
// Room is zeroed (and so made resident) this much at a time ahead of a
// direct read, not all at once.
constexpr std::size_t kDirectWindow = 1024 * 1024;

void reserve_exactly(Bytes& body, std::size_t size) {
  try {
    body.reserve(size);  // exactly: the vector's own doubling could overshoot
  } catch (const std::bad_alloc&) {
    fatal_stop(kUnexpectedFailure, "out of memory for the reply body (" +
                                       std::to_string(size) + " bytes)");
  }
}

// Makes room for `need` more bytes after the data in `body` (whose size is
// its data). The room grows by a step that doubles with the data received so
// far, capped at kMaxGrowth and, while `count` is all that is left, at
// `left`: a lying length header therefore cannot make us allocate memory for
// bytes that never come. With more pieces to follow the whole step is taken,
// so small pieces fill it without a copy of the body each.
void make_room(Bytes& body, std::size_t need, std::size_t left,
               BufferedReader::Growth growth) {
  std::size_t filled = body.size();
  if (body.capacity() - filled >= need) return;
  std::size_t step = std::clamp(filled, kMinGrowth, kMaxGrowth);
  if (growth == BufferedReader::Growth::kToCount) step = std::min(left, step);
  std::size_t size = filled + std::max(need, step);
  reserve_exactly(body, size);
}

}  // namespace

BufferedReader::BufferedReader(ByteSource& source)
    : source_(source), buffer_(kBufferSize) {}

bool BufferedReader::fill() {
  if (ended_) return false;
  std::size_t received = source_.read(buffer_);
  if (received == 0) {
    ended_ = true;
    return false;
  }
  begin_ = 0;
  end_ = received;
  return true;
}

bool BufferedReader::read_line(std::string& line, std::size_t max_length) {
  line.clear();
  for (;;) {
    if (begin_ == end_ && !fill()) return false;
    const std::uint8_t* start = buffer_.data() + begin_;
    const void* feed = std::memchr(start, '\n', end_ - begin_);
    std::size_t take =
        feed != nullptr ? static_cast<std::size_t>(
                              static_cast<const std::uint8_t*>(feed) - start) +
                              1
                        : end_ - begin_;
    // line.size() never passes max_length, so this cannot wrap.
    if (take > max_length - line.size()) {
      fatal_stop(kUnexpectedFailure, "a reply line is longer than " +
                                         std::to_string(max_length) + " bytes");
    }
    line.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    if (feed != nullptr) return true;
  }
}

bool BufferedReader::read_exact(Bytes& body, std::size_t count, Growth growth) {
  if (count > body.max_size() - body.size())
    fatal_stop(kUnexpectedFailure, "reply body larger than memory can hold");
  std::size_t target = body.size() + count;
  while (body.size() < target) {
    std::size_t left = target - body.size();
    if (begin_ < end_) {
      std::size_t take = std::min(end_ - begin_, left);
      make_room(body, take, left, growth);
      body.insert(body.end(), buffer_.data() + begin_,
                  buffer_.data() + begin_ + take);
      begin_ += take;
      continue;
    }
    if (left < kBufferSize) {
      if (!fill()) return false;
      continue;
    }
    // Straight into the body, no copy through the buffer: the room is made
    // (and zeroed) once, then filled by as many reads as it takes.
    std::size_t filled = body.size();
    make_room(body, kBufferSize, left, growth);
    body.resize(filled +
                std::min({body.capacity() - filled, left, kDirectWindow}));
    while (filled < body.size()) {
      std::size_t received =
          ended_ ? 0
                 : source_.read({body.data() + filled, body.size() - filled});
      if (received == 0) {
        ended_ = true;
        body.resize(filled);
        return false;
      }
      filled += received;
    }
  }
  return true;
}

void BufferedReader::reserve(Bytes& body, std::size_t count) {
  if (count > body.max_size() - body.size())
    fatal_stop(kUnexpectedFailure, "reply body larger than memory can hold");
  reserve_exactly(body, body.size() + count);
  prefer_huge_pages(body.data() + body.size(), count);
}

void BufferedReader::try_reserve(Bytes& body, std::size_t count) noexcept {
  if (count > body.max_size() - body.size()) return;
  try {
    body.reserve(body.size() + count);
  } catch (const std::bad_alloc&) {
    return;
  }
  prefer_huge_pages(body.data() + body.size(), count);
}

}  // namespace brax
