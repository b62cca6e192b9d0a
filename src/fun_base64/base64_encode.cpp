// Encoding side of the codec. Archives of several megabytes pass through here,
// so each group of three bytes costs two lookups in a table of symbol pairs
// and the output is sized once before the single pass.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/fatal.h"
#include "fun_base64/base64.h"
#include "fun_base64/encoded_length.h"

namespace brax {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kOverflowMessage =
    "integer overflow when calculating buffer size";

// The two symbols of every 12-bit value: 8 KiB, small enough to stay cached.
struct SymbolPairs {
  char pair[4096][2];
};

constexpr SymbolPairs make_symbol_pairs() {
  SymbolPairs pairs{};
  for (int value = 0; value < 4096; ++value) {
    pairs.pair[value][0] = kAlphabet[value >> 6];
    pairs.pair[value][1] = kAlphabet[value & 0x3F];
  }
  return pairs;
}

constexpr SymbolPairs kSymbolPairs = make_symbol_pairs();

// Writes exactly 4 * ceil(bytes.size() / 3) characters to `out`.
void encode_into(ByteView bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  const std::uint8_t* full_end = in + bytes.size() / 3 * 3;
  for (; in != full_end; in += 3, out += 4) {
    std::uint32_t group = std::uint32_t{in[0]} << 16 |
                          std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]};
    std::memcpy(out, kSymbolPairs.pair[group >> 12], 2);
    std::memcpy(out + 2, kSymbolPairs.pair[group & 0xFFF], 2);
  }
  switch (bytes.size() % 3) {
    case 1:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[(in[0] & 0x03) << 4];
      out[2] = '=';
      out[3] = '=';
      break;
    case 2:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[(in[0] & 0x03) << 4 | in[1] >> 4];
      out[2] = kAlphabet[(in[1] & 0x0F) << 2];
      out[3] = '=';
      break;
  }
}

}  // namespace

void base64_encode_append(ByteView bytes, std::string& out,
                          std::size_t reserve_after) {
  // The string's own limit, not SIZE_MAX: on 32-bit platforms a std::string
  // holds at most 2 GiB, and anything larger must stop here, not throw.
  const std::size_t kMax = out.max_size();
  std::size_t length = 0;
  if (!base64_encoded_length(bytes.size(), &length) ||
      length > kMax - out.size() ||
      reserve_after > kMax - out.size() - length) {
    fatal_stop(kOverflowMessage);
  }
  std::size_t start = out.size();
  out.reserve(start + length + reserve_after);
  out.resize(start + length);
  encode_into(bytes, out.data() + start);
}

std::string base64_encode(ByteView bytes) {
  std::string text;
  base64_encode_append(bytes, text);
  return text;
}

}  // namespace brax
