// A source of reply bytes: the TLS stream in the program, memory in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brax {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at least one byte into `into` (which is not empty) and returns how
  // many, or returns 0 at the clean end of the stream. A failed read stops
  // the process inside the source.
  virtual std::size_t read(std::span<std::uint8_t> into) = 0;
};

}  // namespace brax
