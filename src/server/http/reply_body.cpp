/*
 * Collects the parts of a reply and turns them into a stream of text pieces. The total size is
 * computed from the parts' lengths without reading a file, so it holds only if the walk later
 * yields exactly that many bytes. The walk keeps its own position and buffers and leaves the body
 * unchanged, so several walks can run over one body.
 */
#include "server/http/reply_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fun_base64/base64.h"

namespace brax::server {
namespace {

// Each started group of 3 bytes becomes 4 characters: 4 bytes give 6 / 3 * 4 = 8, and 0 bytes give
// 0.
std::uint64_t base64_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// Reads `size` bytes at `offset` of `fd` into `into`; the reason it could
// not, or "".
std::string read_at(int fd, std::uint64_t offset, std::size_t size,
                    std::string& into) {
  into.resize(size);
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so it goes on from offset + done until the piece is
  // full.
  while (done < size) {
    const ssize_t got = ::pread(fd, into.data() + done, size - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return std::string("cannot read the file being sent: ") +
             std::strerror(errno);
    // Zero means end of file; without this return the loop would never finish.
    if (got == 0) return "the file being sent ended before its length";
    done += static_cast<std::size_t>(got);
  }
  return "";
}

}  // namespace

void ReplyBody::append(std::string text) {
  parts_.emplace_back(std::move(text));
}

void ReplyBody::append(std::shared_ptr<const std::string> shared) {
  parts_.emplace_back(std::move(shared));
}

void ReplyBody::append_base64_of(std::shared_ptr<const FileDescriptor> file,
                                 std::uint64_t length) {
  parts_.emplace_back(FilePart{std::move(file), length});
}

std::uint64_t ReplyBody::size() const {
  std::uint64_t total = 0;
  for (const Part& part : parts_) {
    if (const auto* text = std::get_if<std::string>(&part))
      total += text->size();
    else if (const auto* shared =
                 std::get_if<std::shared_ptr<const std::string>>(&part))
      total += (*shared)->size();
    else
      total += base64_size(std::get<FilePart>(part).length);
  }
  return total;
}

std::string ReplyBody::text() const {
  std::string whole;
  ReplyPieces pieces(*this);
  std::string error;
  // A failed read ends the loop like the end of the body does, keeping the pieces gathered before
  // it and dropping the reason.
  for (std::optional<std::string_view> piece = pieces.next(&error);
       piece && !piece->empty(); piece = pieces.next(&error))
    whole += *piece;
  return whole;
}

std::optional<std::string_view> ReplyPieces::next(std::string* error) {
  while (part_ < body_.parts_.size()) {
    const ReplyBody::Part& part = body_.parts_[part_];
    if (const auto* text = std::get_if<std::string>(&part)) {
      ++part_;
      // Empty parts are passed over, since an empty view would tell the caller that the body has
      // ended.
      if (!text->empty()) return std::string_view(*text);
      continue;
    }
    if (const auto* shared =
            std::get_if<std::shared_ptr<const std::string>>(&part)) {
      ++part_;
      if (!(*shared)->empty()) return std::string_view(**shared);
      continue;
    }
    const auto& file = std::get<ReplyBody::FilePart>(part);
    // Counts raw bytes, not Base64 characters. A file part of length 0 matches at once and yields
    // no piece.
    if (file_done_ == file.length) {
      ++part_;
      file_done_ = 0;
      continue;
    }
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(kFilePieceBytes, file.length - file_done_));
    if (std::string failure = read_at(file.file->get(), file_done_, size, raw_);
        !failure.empty()) {
      *error = std::move(failure);
      return std::nullopt;
    }
    // Advances only after a full read, so a failure leaves the position at the same piece.
    file_done_ += size;
    encoded_.clear();
    base64_encode_append(as_bytes(raw_), encoded_);
    return std::string_view(encoded_);
  }
  return std::string_view();
}

}  // namespace brax::server
