// Encoding side of the codec. Archives of several megabytes pass through here,
// so each group of three bytes costs two lookups in a table of symbol pairs
// and the output is sized once before the single pass.
#include <algorithm>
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

// Input bytes encoded per append to `out`: whole groups whose text fits a
// buffer small enough to stay in the first-level cache.
constexpr std::size_t kChunkBytes = 3 * 1024;

// Reserves room in `out` for the text of `byte_count` bytes and
// `reserve_after` more; returns the text's length.
std::size_t reserve_text(std::string& out, std::uint64_t byte_count,
                         std::size_t reserve_after) {
  // The string's own limit, not SIZE_MAX: on 32-bit platforms a std::string
  // holds at most 2 GiB, and anything larger must stop here, not throw.
  const std::size_t kMax = out.max_size();
  std::uint64_t length = 0;
  if (!base64_encoded_length(byte_count, &length) ||
      length > kMax - out.size() ||
      reserve_after > kMax - out.size() - length) {
    fatal_stop(kOverflowMessage);
  }
  out.reserve(out.size() + static_cast<std::size_t>(length) + reserve_after);
  return static_cast<std::size_t>(length);
}

}  // namespace

Base64Appender::Base64Appender(std::string& out, std::uint64_t total,
                               std::size_t reserve_after)
    : out_(out) {
  reserve_text(out, total, reserve_after);
}

void Base64Appender::append(ByteView bytes) {
  if (carried_size_ > 0) {
    std::uint8_t group[3] = {carried_[0], carried_[1]};
    std::size_t filled = carried_size_;
    while (filled < 3 && !bytes.empty()) {
      group[filled++] = bytes.front();
      bytes = bytes.subspan(1);
    }
    if (filled < 3) {
      std::copy(group, group + filled, carried_);
      carried_size_ = filled;
      return;
    }
    char text[4];
    encode_into(group, text);
    out_.append(text, sizeof text);
    carried_size_ = 0;
  }
  char text[kChunkBytes / 3 * 4];
  while (bytes.size() >= 3) {
    const std::size_t take = std::min(bytes.size() / 3 * 3, kChunkBytes);
    encode_into(bytes.first(take), text);
    out_.append(text, take / 3 * 4);
    bytes = bytes.subspan(take);
  }
  std::copy(bytes.begin(), bytes.end(), carried_);
  carried_size_ = bytes.size();
}

void Base64Appender::finish() {
  if (carried_size_ == 0) return;
  char text[4];
  encode_into({carried_, carried_size_}, text);
  out_.append(text, sizeof text);
  carried_size_ = 0;
}

void base64_encode_append(ByteView bytes, std::string& out,
                          std::size_t reserve_after) {
  const std::size_t start = out.size();
  const std::size_t length = reserve_text(out, bytes.size(), reserve_after);
  out.resize(start + length);
  encode_into(bytes, out.data() + start);
}

std::string base64_encode(ByteView bytes) {
  std::string text;
  base64_encode_append(bytes, text);
  return text;
}

}  // namespace brax
