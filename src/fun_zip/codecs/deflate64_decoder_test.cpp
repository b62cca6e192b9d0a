/*
 * Checks the Deflate64 decoder on streams written bit by bit, on data compressed by 7-Zip and on
 * damaged copies of such data. The hand-made streams pin down single rules of the format and the
 * error each violation gives, while the 7-Zip ones compare whole outputs. Reads use pieces of
 * different sizes, down to one byte, because matches and stored blocks must survive being split
 * between reads. Without 7-Zip the tests that need it fail instead of being skipped.
 */
#include <gtest/gtest.h>

#include "fun_zip/codecs/codec_decoders.h"
#include "support/zip/decoder_data.h"
#include "support/zip/zip_tools.h"

namespace brax {
namespace {

using testing::compress_with_7z;
using testing::decode_all;

// Writes a Deflate bit stream by hand: values LSB first, Huffman codes MSB
// first.
class BitWriter {
 public:
  // The two orders differ for the same arguments: bits(1, 2) puts 1 then 0, while code(1, 2) puts
  // 0 then 1.
  BitWriter& bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
    return *this;
  }
  BitWriter& code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
    return *this;
  }
  Bytes bytes() const { return bytes_; }

 private:
  // Fills each byte from its lowest bit up and appends a zero byte when the last one is full, so
  // unused bits at the end of a stream stay zero.
  void put(unsigned bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(bit << (used_ % 8));
    ++used_;
  }
  Bytes bytes_;
  std::size_t used_ = 0;
};

// Fixed-code pieces: literal 0..143 is 8 bits from 0x30, codes 256..279 are
// 7 bits from 0, 280..287 are 8 bits from 0xC0; distances are 5 bits.
BitWriter fixed_block_start() { return BitWriter().bits(1, 1).bits(1, 2); }
// Holds only for bytes up to 143, as the fixed code gives larger ones 9 bits. For example, 'x' is
// 0x30 + 0x78 = 0xA8.
void literal(BitWriter& w, std::uint8_t byte) { w.code(0x30 + byte, 8); }
void end_of_block(BitWriter& w) { w.code(0, 7); }

Bytes long_match_stream() {
  // 'x', then code 285 with 16 extra bits (3 + 1000) at distance 1.
  BitWriter w = fixed_block_start();
  literal(w, 'x');
  w.code(0xC0 + 5, 8).bits(1000, 16).code(0, 5);
  end_of_block(w);
  return w.bytes();
}

Bytes too_far_back_stream() {
  BitWriter w = fixed_block_start();
  literal(w, 'a');
  w.code(1, 7).code(1, 5);  // length 3 at distance 2, one byte written
  end_of_block(w);
  return w.bytes();
}

TEST(Deflate64Decoder, DecodesHandMadeStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<Bytes> output;  // nothing: the decoder must fail
    const char* error;
  };
  // In the streams listed as bytes, 0x01 is the final-block bit with type 0, and 0x07 is the same
  // bit with the reserved type 3. A stored length of 5 is sent as 05 00, with FA FF as its
  // complement. The over-subscribed set claims 1/2 + 1/2 + 1/4 of the code space, more than the
  // whole.
  const Case kCases[] = {
      {"length code 285 with 16 extra bits", long_match_stream(),
       Bytes(1004, 'x'), ""},
      {"stored block",
       {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'},
       Bytes{'a', 'b', 'c'},
       ""},
      {"empty input", {}, std::nullopt, "ends early"},
      {"reserved block type", {0x07}, std::nullopt, "invalid block type"},
      {"stored length without its complement",
       {0x01, 0x05, 0x00, 0x00, 0x00},
       std::nullopt,
       "invalid stored block lengths"},
      {"stored block beyond the data",
       {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'},
       std::nullopt,
       "ends early"},
      {"data after the final block",
       {0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00},
       std::nullopt,
       "after the end"},
      {"distance too far back", too_far_back_stream(), std::nullopt,
       "too far back"},
      // Dynamic block whose code length code has two codes of length 1 and
      // one more of length 2: over-subscribed.
      {"over-subscribed code lengths",
       BitWriter()
           .bits(1, 1)
           .bits(2, 2)
           .bits(0, 5)
           .bits(0, 5)
           .bits(0, 4)
           .bits(1, 3)
           .bits(1, 3)
           .bits(2, 3)
           .bits(0, 3)
           .bytes(),
       std::nullopt, "invalid code lengths set"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One-byte pieces split the 1003-byte match at each of its bytes, so its rest has to be
    // carried from read to read.
    for (std::size_t piece : {1, 7, 8192}) {
      auto decoder = make_deflate64_decoder(c.stream);
      std::string error;
      const std::optional<Bytes> output =
          decode_all(*decoder, piece, 1 << 20, &error);
      // Comparing the optionals covers failure too: a decoder that wrongly succeeds does not equal
      // an absent expected output.
      EXPECT_EQ(output, c.output);
      if (!c.output) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
      }
    }
  }
}

// Random stretches repeated 35 000 and 50 000 bytes later: only a 64 KiB
// window finds them (distance codes 30 and 31).
Bytes far_repeats() {
  const Bytes a = testing::random_bytes(20000, 1);
  const Bytes b = testing::random_bytes(30000, 2);
  const Bytes e = testing::random_bytes(10000, 3);
  const Bytes f = testing::random_bytes(25000, 4);
  Bytes data;
  // The second `a` starts 20 000 + 30 000 = 50 000 bytes after the first, and the second `e` 10
  // 000 + 25 000 = 35 000 after its first, both out of reach of Deflate's 32 KiB window.
  for (const Bytes* part : {&a, &b, &a, &e, &f, &e}) {
    data.insert(data.end(), part->begin(), part->end());
  }
  return data;
}

TEST(Deflate64Decoder, DecodesSevenZipArchives) {
  ASSERT_FALSE(testing::artifacts::seven_zip().empty())
      << "7-Zip is not installed";
  struct Case {
    const char* name;
    Bytes data;
    const char* level;
    std::vector<std::size_t> pieces;
  };
  const Case kCases[] = {
      {"text", testing::make_text(3 << 20, 7), "-mx=9", {7, 8192}},
      {"binary", testing::make_binary(2 << 20, 8), "-mx=5", {7, 8192}},
      {"long runs", Bytes(300000, 'r'), "-mx=9", {1, 8192}},
      {"small text", testing::make_text(40000, 9), "-mx=1", {1, 7}},
      {"repeats beyond 32 KiB", far_repeats(), "-mx=9", {1, 8192}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes compressed =
        compress_with_7z(c.data, 9, {"-mm=Deflate64", c.level});
    ASSERT_FALSE(compressed.empty());
    if (std::string(c.name) == "repeats beyond 32 KiB") {
      // The data has 115 000 bytes, of which 85 000 are distinct random bytes that hardly
      // compress. A result below 90 000 shows that the far repeats were really stored as matches,
      // so the decoder has to follow them.
      EXPECT_LT(compressed.size(), 90000u);
    }
    for (std::size_t piece : c.pieces) {
      SCOPED_TRACE(piece);
      auto decoder = make_deflate64_decoder(compressed);
      std::string error;
      const std::optional<Bytes> output =
          decode_all(*decoder, piece, c.data.size() + 1, &error);
      ASSERT_TRUE(output) << error;
      EXPECT_TRUE(*output == c.data);
    }
  }
}

TEST(Deflate64Decoder, DamagedDataFailsOrDiffersButNeverCrashes) {
  ASSERT_FALSE(testing::artifacts::seven_zip().empty())
      << "7-Zip is not installed";
  const Bytes data = testing::make_text(200000, 11);
  const Bytes compressed = compress_with_7z(data, 9, {"-mm=Deflate64"});
  ASSERT_GT(compressed.size(), 1000u);
  // The cuts range from the very start of the first block to one byte short of the end, where only
  // the stream's last bits are lost.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, compressed.size() / 2,
                          compressed.size() - 1}) {
    SCOPED_TRACE(cut);
    const ByteView shortened(compressed.data(), cut);
    auto decoder = make_deflate64_decoder(shortened);
    std::string error;
    EXPECT_FALSE(decode_all(*decoder, 8192, data.size() * 2, &error));
    EXPECT_FALSE(error.empty());
  }
  for (std::size_t at : {compressed.size() / 3, compressed.size() / 2}) {
    for (int bit : {0, 5}) {
      SCOPED_TRACE(at * 8 + bit);
      Bytes damaged = compressed;
      damaged[at] ^= static_cast<std::uint8_t>(1 << bit);
      auto decoder = make_deflate64_decoder(damaged);
      const std::optional<Bytes> output =
          decode_all(*decoder, 7, data.size() * 2);
      // Deflate data carries no checksum, so a flipped bit may still decode without an error; all
      // that can be asked then is that the output differs.
      EXPECT_TRUE(!output || *output != data);
    }
  }
}

}  // namespace
}  // namespace brax
