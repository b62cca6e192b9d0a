#include "fun_http_request/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/fatal.h"

namespace brax {
namespace {

constexpr std::size_t MIN_GROWTH = 64 * 1024;
constexpr std::size_t MAX_GROWTH = 64 * 1024 * 1024;

// Enlarges `body` (whose first `filled` bytes are data) by a step that
// doubles with the data received so far, capped at MAX_GROWTH and at `left`.
// A lying length header therefore cannot make us allocate memory for bytes
// that never come.
void grow(Bytes& body, std::size_t filled, std::size_t left) {
  std::size_t step = std::clamp(filled, MIN_GROWTH, MAX_GROWTH);
  std::size_t size = filled + std::min(left, step);
  try {
    body.reserve(size);  // exactly: the vector's own doubling could overshoot
    body.resize(size);
  } catch (const std::bad_alloc&) {
    fatal_stop(UNEXPECTED_FAILURE, "out of memory for the reply body (" +
                                       std::to_string(size) + " bytes)");
  }
}

}  // namespace

BufferedReader::BufferedReader(ByteSource& source)
    : source_(source), buffer_(BUFFER_SIZE) {}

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

bool BufferedReader::read_line(std::string& line) {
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
    line.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    if (feed != nullptr) return true;
  }
}

bool BufferedReader::read_exact(Bytes& body, std::size_t count) {
  std::size_t filled = body.size();
  if (count > body.max_size() - filled)
    fatal_stop(UNEXPECTED_FAILURE, "reply body larger than memory can hold");
  std::size_t target = filled + count;
  bool complete = true;
  while (filled < target) {
    std::size_t left = target - filled;
    if (begin_ == end_ && left < BUFFER_SIZE && !fill()) {
      complete = false;
      break;
    }
    if (body.size() - filled < std::min(left, BUFFER_SIZE))
      grow(body, filled, left);
    std::size_t room = std::min(body.size(), target) - filled;
    if (begin_ < end_) {
      std::size_t take = std::min(end_ - begin_, room);
      std::memcpy(body.data() + filled, buffer_.data() + begin_, take);
      begin_ += take;
      filled += take;
      continue;
    }
    std::size_t received =
        ended_ ? 0 : source_.read({body.data() + filled, room});
    if (received == 0) {
      ended_ = true;
      complete = false;
      break;
    }
    filled += received;
  }
  body.resize(filled);
  return complete;
}

void BufferedReader::read_to_end(Bytes& body) {
  read_exact(body, body.max_size() - body.size());
}

}  // namespace brax
