// Little-endian integers of the ZIP records, which store every integer least
// significant byte first whatever the host's byte order: written into a
// growing buffer, read from a checked one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace brax::zip {

// Appends the low `width` bytes of `value` to `out`, least significant first.
inline void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

inline void put_u16(Bytes& out, std::uint16_t value) { put_le(out, value, 2); }
inline void put_u32(Bytes& out, std::uint32_t value) { put_le(out, value, 4); }
inline void put_u64(Bytes& out, std::uint64_t value) { put_le(out, value, 8); }

// The `width`-byte integer at `at`; the caller has checked that it lies
// inside `bytes`.
inline std::uint64_t get_le(ByteView bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

inline std::uint16_t get_u16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(get_le(bytes, at, 2));
}
inline std::uint32_t get_u32(ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(get_le(bytes, at, 4));
}
inline std::uint64_t get_u64(ByteView bytes, std::size_t at) {
  return get_le(bytes, at, 8);
}

}  // namespace brax::zip
