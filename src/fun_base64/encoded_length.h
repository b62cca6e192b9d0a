// Length of the padded Base64 text for a given number of bytes, with the
// overflow check done in the size type itself so that it holds for a 32-bit
// size_t as well as a 64-bit one.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

namespace brax {

// Sets *length to 4 * ceil(byte_count / 3) and returns true, or returns false
// when that number does not fit in Size. Never overflows while computing.
template <typename Size>
constexpr bool base64_encoded_length(Size byte_count, Size* length) {
  static_assert(std::is_unsigned_v<Size>);
  Size groups = byte_count / 3 + (byte_count % 3 != 0 ? 1 : 0);
  if (groups > std::numeric_limits<Size>::max() / 4) return false;
  *length = groups * 4;
  return true;
}

}  // namespace brax
