// Little-endian integer writes for the ZIP records, which store every integer
// least significant byte first whatever the host's byte order.
#pragma once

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

}  // namespace brax::zip
