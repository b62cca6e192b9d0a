// The canonical prefix codes of Deflate blocks, decoded through a lookup
// table: codes up to the table's width resolve in one step, longer (rare)
// ones by walking the canonical code length by length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brax {

inline constexpr int kMaxCodeLength = 15;

class HuffmanTable {
 public:
  // Builds the code for symbols 0..lengths.size()-1 from their code lengths
  // (0 = symbol unused, at most kMaxCodeLength), resolving `table_bits` bits
  // in one lookup. Returns false for an over-subscribed set and for an
  // incomplete one, except a lone code of length 1 and, when `allow_empty`,
  // no codes at all (decoding then fails on the unused codes).
  bool build(std::span<const std::uint8_t> lengths, int table_bits,
             bool allow_empty);

  // Decodes one symbol from `bits` (the stream's next bits, first bit in bit
  // 0, at least kMaxCodeLength of them valid). Returns the symbol and sets
  // `length` to the bits it took, or -1 for a code that is not in the set.
  int decode(std::uint64_t bits, int& length) const {
    const std::uint16_t entry = table_[bits & mask_];
    if (entry != 0) {
      length = entry & 15;
      return entry >> 4;
    }
    return decode_long(bits, length);
  }

 private:
  int decode_long(std::uint64_t bits, int& length) const;

  // Entry: symbol << 4 | code length; 0 for codes longer than the table.
  std::vector<std::uint16_t> table_;
  std::uint64_t mask_ = 0;
  std::uint16_t counts_[kMaxCodeLength + 1] = {};
  std::vector<std::uint16_t> symbols_;  // by code length, then symbol
};

}  // namespace brax
