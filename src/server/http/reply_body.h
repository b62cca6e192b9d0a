// The body of a reply as it goes out: plain text, immutable buffers shared
// with other replies (a job's encoded log), and files sent as Base64 text
// (artifact archives). It is handed to the connection in pieces, each
// written once the socket took the one before, so a reply of any size costs
// a bounded amount of memory per connection and a shared buffer costs its
// bytes once however many replies carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/file_descriptor.h"

namespace brax::server {

// Raw bytes of a file read per piece: a multiple of 3, so each piece's
// Base64 text ends on a whole group and only the last one is padded. With
// its text beside it a download holds 224 KiB.
inline constexpr std::size_t kFilePieceBytes = 3 * 32 * 1024;

class ReplyBody {
 public:
  ReplyBody() = default;
  // A body of `text` alone; most replies are one short JSON object.
  ReplyBody(std::string text) { append(std::move(text)); }  // NOLINT
  ReplyBody& operator=(std::string text) {
    return *this = ReplyBody(std::move(text));
  }

  // Each append adds a part after those already there.
  void append(std::string text);
  // `shared` must not change while any reply holds it.
  void append(std::shared_ptr<const std::string> shared);
  // The first `length` bytes of `file`, sent as padded Base64 text. The file
  // is read with pread at the offsets it needs (the descriptor's position is
  // unused) and must not shrink while replies hold it.
  void append_base64_of(std::shared_ptr<const FileDescriptor> file,
                        std::uint64_t length);

  // Bytes the body sends in all (a file part counts its Base64 text).
  std::uint64_t size() const;

  // The whole body as one string, files read in: for tests and for the few
  // callers that look into a small reply (the id of a queued job). Empty
  // parts read as they are; an unreadable file as nothing.
  std::string text() const;

 private:
  friend class ReplyPieces;
  struct FilePart {
    std::shared_ptr<const FileDescriptor> file;
    std::uint64_t length = 0;
  };
  using Part =
      std::variant<std::string, std::shared_ptr<const std::string>, FilePart>;
  std::vector<Part> parts_;
};

// Walks a body piece by piece. A text or shared part is one piece as it
// lies in memory; a file part is read kFilePieceBytes at a time into a
// buffer of its own and encoded into another, both reused.
class ReplyPieces {
 public:
  // `body` must outlive this.
  explicit ReplyPieces(const ReplyBody& body) : body_(body) {}

  // The next piece of the body, or an empty view at its end. Nothing, with
  // the reason in *error, when a file cannot be read or ends before its
  // length. A view stays valid until the next call.
  std::optional<std::string_view> next(std::string* error);

 private:
  const ReplyBody& body_;
  std::size_t part_ = 0;         // the part being sent
  std::uint64_t file_done_ = 0;  // bytes of a file part already sent
  std::string raw_;              // a file's bytes, one piece
  std::string encoded_;          // their Base64 text
};

}  // namespace brax::server
