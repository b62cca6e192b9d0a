// The reply's read buffer: lines and counted byte runs taken from a byte
// source through one 8 KiB buffer, large runs read straight into their
// destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fun_http_request/byte_source.h"

namespace brax {

class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit BufferedReader(ByteSource& source);

  // Replaces `line` with the bytes up to and including the next line feed,
  // or up to the end of the stream. True when the line ended with a line
  // feed; false at the end of the stream (the line may hold a last piece).
  // A line (its line end counted) that grows past `max_length` bytes stops
  // the process: a server
  // that never sends a line feed must not fill our memory.
  bool read_line(std::string& line, std::size_t max_length);

  // How a body's room grows while bytes are appended.
  enum class Growth {
    kToCount,    // `count` is all that is left: room never passes it
    kMoreFollow  // more pieces follow: room doubles past `count`
  };

  // Appends `count` bytes to `body`. False when the stream ended first (what
  // arrived is kept). Reads bypass the buffer while it is empty and at least
  // kBufferSize bytes are wanted; `body` grows with the bytes that arrive,
  // never more than 64 MiB ahead of them, and in doubling steps, so a body
  // that arrives in many small pieces is not copied once per piece.
  bool read_exact(Bytes& body, std::size_t count,
                  Growth growth = Growth::kToCount);

  // Makes room for `count` more bytes in `body` without touching it; a
  // failed allocation is a fatal stop.
  void reserve(Bytes& body, std::size_t count);

  // Like reserve, but a refused allocation leaves `body` as it was.
  void try_reserve(Bytes& body, std::size_t count) noexcept;

 private:
  bool fill();

  ByteSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace brax
