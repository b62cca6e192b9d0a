// Deflate64: Deflate with a 64 KiB window, a 16-bit extra field on length
// code 285 and two more distance codes. Output is decoded into a buffer that
// keeps the last 64 KiB as history and is handed out piece by piece.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "fun_zip/codecs/codec_decoders.h"
#include "fun_zip/codecs/deflate_huffman.h"

namespace brax {
namespace {

// refill() needs the first input byte in the lowest bits of the loaded word, since codes are
// consumed from the bottom.
static_assert(std::endian::native == std::endian::little,
              "the bit reader loads little-endian words directly");

constexpr std::size_t kWindowSize = 65536;
// History plus room to decode ahead; matches never write more than 8 bytes
// past the decode limit, hence the slack.
constexpr std::size_t kBufferSize = 4 * kWindowSize;
constexpr std::size_t kBufferSlack = 16;

constexpr int kLiteralTableBits = 10;
constexpr int kDistanceTableBits = 8;
constexpr int kEndOfBlock = 256;

// A symbol's value is `base` plus the number in the `extra_bits` bits that follow it: length code
// 265 is index 8, base 11 with 1 extra bit, so 11 or 12.
struct CodeBase {
  std::uint16_t base;
  std::uint8_t extra_bits;
};

// Length codes 257..285; 285 carries 16 extra bits here instead of meaning 258.
constexpr CodeBase kLengths[29] = {
    {3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},  {8, 0},  {9, 0},  {10, 0},
    {11, 1},  {13, 1},  {15, 1},  {17, 1},  {19, 2}, {23, 2}, {27, 2}, {31, 2},
    {35, 3},  {43, 3},  {51, 3},  {59, 3},  {67, 4}, {83, 4}, {99, 4}, {115, 4},
    {131, 5}, {163, 5}, {195, 5}, {227, 5}, {3, 16}};

// Distance codes 0..31; 30 and 31 reach back to 64 KiB.
constexpr std::uint32_t kDistanceBase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// The largest distance is 49153 + 16383 = 65536 (code 31 with all 14 extra bits set), exactly
// kWindowSize, so the history decode() keeps covers whatever these tables can express.
constexpr std::uint8_t kDistanceExtraBits[32] = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Order in which a dynamic block sends the code length code's lengths.
constexpr std::uint8_t kCodeLengthOrder[19] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Can stop at any output byte and resume on the next read: the block state and the rest of a
// stored block or match live in fields, not in locals.
class Deflate64Decoder final : public EntryDecoder {
 public:
  explicit Deflate64Decoder(ByteView compressed)
      : input_(compressed), buffer_(kBufferSize + kBufferSlack) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    const std::optional<std::size_t> count = decode(out);
    if (!count) *error = failure_;
    return count;
  }

 private:
  // read() less the error text, which the failure left in failure_.
  std::optional<std::size_t> decode(std::span<std::uint8_t> out);
  // A block goes from kBlockHeader to kStored or kHuffman and back to kBlockHeader, where
  // `last_block_` decides between another block and the end. kFailed is final: later reads report
  // the same `failure_`.
  enum class State { kBlockHeader, kStored, kHuffman, kDone, kFailed };

  // Bit reader: `bits_` holds `count_` valid bits (more above them may be a
  // copy of the bytes at `position_`). Past the input's end it feeds zero
  // bytes and counts them in `padding_`; consuming any of those is an error.
  void refill() {
    // With `count_` at 10 the word goes in above those 10 bits, (63 - 10) >> 3 = 6 bytes are
    // counted, and `count_` becomes 10 | 56 = 58. The 6 bits above that are ORed in again by the
    // next refill, which changes nothing because they are the same bits.
    if (input_.size() - position_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, input_.data() + position_, 8);
      bits_ |= word << count_;
      position_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      std::uint64_t byte = 0;
      if (position_ < input_.size()) {
        byte = input_[position_++];
      } else {
        ++padding_;
      }
      bits_ |= byte << count_;
      count_ += 8;
    }
  }
  // Does not check that `n` bits are held, so callers refill first. An `n` of 0 yields 0, which
  // codes without extra bits rely on.
  std::uint32_t take(int n) {
    const auto value =
        static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    count_ -= n;
    return value;
  }
  // Padding lies above the real bits, so holding fewer bits than were padded means some were
  // consumed: 3 padded bytes with 20 bits left means 4 were used.
  bool overran() const { return padding_ * 8 > std::size_t(count_); }
  // Drops the bits up to the next byte boundary and hands whole unread bytes
  // back to the input, so stored data can be copied straight from it.
  void align_to_byte() {
    // With 21 bits held and 1 padded byte, 5 bits are dropped and 2 bytes are unread; `position_`
    // goes back by only 1, since the padded byte was not taken from the input.
    take(count_ & 7);
    std::size_t unread = std::size_t(count_) / 8;
    const std::size_t padded = std::min(unread, padding_);
    padding_ -= padded;
    position_ -= unread - padded;
    // refill() ORs into `bits_`, so anything left here would mix with the bytes at the new
    // `position_`.
    bits_ = 0;
    count_ = 0;
  }

  // Returns false so that callers can record the failure and leave in one statement. Only the
  // pointer is kept, so `why` must outlive the decoder, as a string literal does.
  bool fail(const char* why) {
    failure_ = why;
    state_ = State::kFailed;
    return false;
  }
  bool start_block();
  bool read_dynamic_codes();
  bool copy_stored(std::size_t limit);
  bool decode_codes(std::size_t limit);
  void copy_match(std::size_t limit);
  bool finish();

  ByteView input_;
  std::size_t position_ = 0;
  std::size_t padding_ = 0;
  std::uint64_t bits_ = 0;
  int count_ = 0;

  std::vector<std::uint8_t> buffer_;
  std::size_t write_ = 0;  // decoded bytes end here; the 64 KiB before count
  State state_ = State::kBlockHeader;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  // Rest of a match cut off by the end of a read; the next decode_codes() copies it before it
  // reads another symbol.
  std::uint32_t match_left_ = 0;
  std::uint32_t match_distance_ = 0;
  HuffmanTable literals_;
  HuffmanTable distances_;
  const char* failure_ = "";  // why decoding failed
};

std::optional<std::size_t> Deflate64Decoder::decode(
    std::span<std::uint8_t> out) {
  if (state_ == State::kFailed) return std::nullopt;
  // Afterwards at least 64 KiB is free past `write_`, and `write_` is either the total decoded so
  // far or at least 64 KiB. The distance check in decode_codes() rests on the latter.
  if (write_ > kBufferSize - kWindowSize) {
    std::memmove(buffer_.data(), buffer_.data() + write_ - kWindowSize,
                 kWindowSize);
    write_ = kWindowSize;
  }
  const std::size_t start = write_;
  // A large `out` is filled only as far as the buffer has room, so a short count is not the end.
  // The loop runs on through empty blocks, so with a non-empty `out` a count of 0 comes only from
  // kDone.
  const std::size_t limit = start + std::min(out.size(), kBufferSize - start);
  while (write_ < limit && state_ != State::kDone) {
    bool ok = true;
    switch (state_) {
      case State::kBlockHeader:
        // If the last block ends exactly at the limit, finish() waits for the next read, which
        // then reports any trailing data.
        ok = last_block_ ? finish() : start_block();
        break;
      case State::kStored:
        ok = copy_stored(limit);
        break;
      case State::kHuffman:
        ok = decode_codes(limit);
        break;
      case State::kDone:
      case State::kFailed:
        break;
    }
    if (!ok) return std::nullopt;
  }
  const std::size_t produced = write_ - start;
  std::memcpy(out.data(), buffer_.data() + start, produced);
  return produced;
}

bool Deflate64Decoder::finish() {
  if (overran()) return fail("compressed data ends early");
  // Gives back the bytes read ahead, which makes `position_` the true end of the stream.
  align_to_byte();
  if (position_ != input_.size()) {
    return fail("data after the end of the compressed stream");
  }
  state_ = State::kDone;
  return true;
}

bool Deflate64Decoder::start_block() {
  refill();
  last_block_ = take(1) != 0;
  const std::uint32_t type = take(2);
  if (overran()) return fail("compressed data ends early");
  switch (type) {
    case 0: {
      align_to_byte();
      if (input_.size() - position_ < 4) {
        return fail("compressed data ends early");
      }
      const std::uint8_t* p = input_.data() + position_;
      const std::uint32_t length = p[0] | p[1] << 8;
      const std::uint32_t complement = p[2] | p[3] << 8;
      if ((length ^ 0xFFFF) != complement) {
        return fail("invalid stored block lengths");
      }
      position_ += 4;
      stored_left_ = length;
      state_ = State::kStored;
      return true;
    }
    case 1: {
      // Symbols 286 and 287 take part in the fixed code, but decode_codes() refuses them. The
      // array is reused for the distances, so `literals_` has to be built first.
      std::array<std::uint8_t, 288> lengths;
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.end(), 8);
      literals_.build(lengths, kLiteralTableBits, false);
      std::fill(lengths.begin(), lengths.begin() + 32, 5);
      distances_.build(std::span(lengths).first(32), kDistanceTableBits, false);
      state_ = State::kHuffman;
      return true;
    }
    case 2:
      if (!read_dynamic_codes()) return false;
      state_ = State::kHuffman;
      return true;
    default:
      return fail("invalid block type");
  }
}

bool Deflate64Decoder::read_dynamic_codes() {
  refill();
  const std::uint32_t literal_count = take(5) + 257;
  const std::uint32_t distance_count = take(5) + 1;
  const std::uint32_t length_code_count = take(4) + 4;
  // Keeps the two counts within `lengths` below, which has room for 286 + 32 = 318 entries.
  if (literal_count > 286) return fail("too many length symbols");

  std::array<std::uint8_t, 19> code_length_lengths{};
  for (std::uint32_t i = 0; i < length_code_count; ++i) {
    if (count_ < 3) refill();
    code_length_lengths[kCodeLengthOrder[i]] =
        static_cast<std::uint8_t>(take(3));
  }
  if (overran()) return fail("compressed data ends early");
  HuffmanTable code_lengths;
  if (!code_lengths.build(code_length_lengths, 7, false)) {
    return fail("invalid code lengths set");
  }

  std::array<std::uint8_t, 286 + 32> lengths{};
  const std::uint32_t total = literal_count + distance_count;
  std::uint32_t filled = 0;
  // Literal and distance lengths form one sequence, so a repeat may cross from the first set into
  // the second but not pass `total`: with 8 entries left, symbol 18 (at least 11) fails.
  while (filled < total) {
    if (count_ < 32) refill();
    int length = 0;
    const int symbol = code_lengths.decode(bits_, length);
    if (symbol < 0) return fail("invalid code lengths set");
    take(length);
    if (symbol < 16) {
      lengths[filled++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    std::uint32_t repeat = 0;
    if (symbol == 16) {
      if (filled == 0) return fail("invalid bit length repeat");
      value = lengths[filled - 1];
      repeat = 3 + take(2);
    } else if (symbol == 17) {
      repeat = 3 + take(3);
    } else {
      repeat = 11 + take(7);
    }
    if (repeat > total - filled) return fail("invalid bit length repeat");
    std::fill_n(lengths.begin() + filled, repeat, value);
    filled += repeat;
  }
  if (overran()) return fail("compressed data ends early");
  if (lengths[kEndOfBlock] == 0) return fail("missing end-of-block code");

  const std::span<const std::uint8_t> all(lengths.data(), total);
  if (!literals_.build(all.first(literal_count), kLiteralTableBits, false)) {
    return fail("invalid literal/lengths set");
  }
  if (!distances_.build(all.subspan(literal_count), kDistanceTableBits, true)) {
    return fail("invalid distances set");
  }
  return true;
}

bool Deflate64Decoder::copy_stored(std::size_t limit) {
  const std::size_t available = input_.size() - position_;
  const std::size_t n =
      std::min({std::size_t(stored_left_), limit - write_, available});
  std::memcpy(buffer_.data() + write_, input_.data() + position_, n);
  write_ += n;
  position_ += n;
  stored_left_ -= static_cast<std::uint32_t>(n);
  // Tested before the input's end, so a block whose data finishes the input is valid, and so is
  // one of length 0.
  if (stored_left_ == 0) {
    state_ = State::kBlockHeader;
  } else if (n == available) {
    return fail("compressed data ends early");
  }
  return true;
}

// Copies what fits before `limit` and leaves the rest in `match_left_`. Source and output may
// overlap, which repeats a pattern: distance 3 after "abc" with length 7 gives "abcabca".
void Deflate64Decoder::copy_match(std::size_t limit) {
  std::uint8_t* out = buffer_.data() + write_;
  const std::uint8_t* from = out - match_distance_;
  const std::size_t n = std::min(std::size_t(match_left_), limit - write_);
  if (match_distance_ >= 8) {
    // Eight bytes at a time: each chunk's source lies fully before it. The
    // last chunk may write up to 7 bytes beyond n, into the slack.
    for (std::size_t i = 0; i < n; i += 8) std::memcpy(out + i, from + i, 8);
  } else if (match_distance_ == 1) {
    std::memset(out, *from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
  }
  write_ += n;
  match_left_ -= static_cast<std::uint32_t>(n);
}

bool Deflate64Decoder::decode_codes(std::size_t limit) {
  // The distance still holds if decode() has moved the buffer in between, as it counts back from
  // `write_`.
  if (match_left_ != 0) {
    copy_match(limit);
    if (match_left_ != 0) return true;
  }
  std::uint8_t* const buffer = buffer_.data();
  while (write_ < limit) {
    // 32 bits cover a code and its extra bits without another refill: at most 15 + 16 = 31 here,
    // and 15 + 14 = 29 for a distance.
    if (count_ < 32) refill();
    int length = 0;
    const int symbol = literals_.decode(bits_, length);
    if (symbol < 0) return fail("invalid literal/length code");
    take(length);
    if (symbol < 256) {
      // Padding zeros can decode as valid symbols, so without this test cut data would produce
      // invented output.
      if (padding_ != 0 && overran()) {
        return fail("compressed data ends early");
      }
      buffer[write_++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    if (symbol == kEndOfBlock) {
      if (overran()) return fail("compressed data ends early");
      state_ = State::kBlockHeader;
      return true;
    }
    if (symbol > 285) return fail("invalid literal/length code");
    const CodeBase& code = kLengths[symbol - 257];
    const std::uint32_t match_length = code.base + take(code.extra_bits);

    if (count_ < 32) refill();
    const int distance_symbol = distances_.decode(bits_, length);
    if (distance_symbol < 0) return fail("invalid distance code");
    take(length);
    const std::uint32_t distance = kDistanceBase[distance_symbol] +
                                   take(kDistanceExtraBits[distance_symbol]);
    if (padding_ != 0 && overran()) return fail("compressed data ends early");
    // Early in the stream `write_` is the total output so far, so this keeps a match from reading
    // before the buffer.
    if (distance > write_) return fail("invalid distance too far back");
    match_left_ = match_length;
    match_distance_ = distance;
    copy_match(limit);
  }
  return true;
}

}  // namespace

// Does not look at the data, so even empty input gives a decoder; its first read then fails.
std::unique_ptr<EntryDecoder> make_deflate64_decoder(ByteView compressed) {
  return std::make_unique<Deflate64Decoder>(compressed);
}

}  // namespace brax
