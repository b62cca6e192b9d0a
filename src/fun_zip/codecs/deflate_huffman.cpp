#include "fun_zip/codecs/deflate_huffman.h"

namespace brax {
namespace {

// Deflate sends a code's most significant bit first into an LSB-first bit
// stream, so the table is indexed by the code's bits in reverse.
unsigned reverse_bits(unsigned code, int length) {
  unsigned reversed = 0;
  for (int i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

}  // namespace

bool HuffmanTable::build(std::span<const std::uint8_t> lengths, int table_bits,
                         bool allow_empty) {
  for (std::uint16_t& count : counts_) count = 0;
  for (std::uint8_t length : lengths) {
    if (length > kMaxCodeLength) return false;
    ++counts_[length];
  }
  counts_[0] = 0;

  // Code space left after each length: negative means over-subscribed.
  int left = 1;
  int used = 0;
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    left = (left << 1) - counts_[length];
    if (left < 0) return false;
    used += counts_[length];
  }
  if (left > 0) {
    const bool lone_code = used == 1 && counts_[1] == 1;
    const bool empty = used == 0 && allow_empty;
    if (!lone_code && !empty) return false;
  }

  std::uint16_t offsets[kMaxCodeLength + 2] = {};
  for (int length = 1; length <= kMaxCodeLength; ++length) {
    offsets[length + 1] = offsets[length] + counts_[length];
  }
  symbols_.assign(used, 0);
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) {
      symbols_[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    }
  }

  const unsigned size = 1u << table_bits;
  table_.assign(size, 0);
  mask_ = size - 1;
  unsigned code = 0;
  int index = 0;
  for (int length = 1; length <= table_bits; ++length) {
    for (int i = 0; i < counts_[length]; ++i, ++code, ++index) {
      const auto entry =
          static_cast<std::uint16_t>(symbols_[index] << 4 | length);
      for (unsigned slot = reverse_bits(code, length); slot < size;
           slot += 1u << length) {
        table_[slot] = entry;
      }
    }
    code <<= 1;
  }
  return true;
}

int HuffmanTable::decode_long(std::uint64_t bits, int& length) const {
  // Canonical codes of one length are consecutive numbers starting at
  // `first`; walk the lengths until the code read so far falls in range.
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    code |= static_cast<int>(bits & 1);
    bits >>= 1;
    const int count = counts_[len];
    if (code - first < count) {
      length = len;
      return symbols_[index + code - first];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

}  // namespace brax
