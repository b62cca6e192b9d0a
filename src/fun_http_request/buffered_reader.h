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
  static constexpr std::size_t BUFFER_SIZE = 8192;

  explicit BufferedReader(ByteSource& source);

  // Replaces `line` with the bytes up to and including the next line feed,
  // or up to the end of the stream. True when the line ended with a line
  // feed; false at the end of the stream (the line may hold a last piece).
  bool read_line(std::string& line);

  // Appends `count` bytes to `body`. False when the stream ended first (what
  // arrived is kept). Reads bypass the buffer while it is empty and at least
  // BUFFER_SIZE bytes are wanted; `body` grows with the bytes that arrive,
  // never more than 64 MiB ahead of them.
  bool read_exact(Bytes& body, std::size_t count);

  // Appends everything up to the end of the stream to `body`.
  void read_to_end(Bytes& body);

 private:
  bool fill();

  ByteSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace brax
