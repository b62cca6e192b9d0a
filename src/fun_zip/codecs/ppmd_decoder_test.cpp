/*
 * Checks the PPMd decoder against streams made by the 7-Zip tool. Each test compresses generated
 * data, then decodes it as it stands, with an altered parameter header, or cut short and damaged,
 * and compares the result with the original. A missing tool fails the tests instead of skipping
 * them.
 */
#include <gtest/gtest.h>

#include "fun_zip/codecs/codec_decoders.h"
#include "support/zip/decoder_data.h"
#include "support/zip/zip_tools.h"

namespace brax {
namespace {

using testing::compress_with_7z;
using testing::decode_all;

constexpr std::uint16_t kPpmd = 98;

// Runs a fresh decoder over the whole input, since a decoder keeps its position and its model
// between reads. Returns nothing when decoding fails; callers that don't need the reason leave
// error null.
std::optional<Bytes> decode(ByteView compressed, std::size_t size,
                            std::size_t piece, std::string* error = nullptr) {
  auto decoder = make_ppmd_decoder(compressed, size);
  return decode_all(*decoder, piece, size, error);
}

// The header is stored low byte first. At least two bytes must be present, which the callers
// assert beforehand.
unsigned header_of(const Bytes& compressed) {
  return compressed[0] | compressed[1] << 8;
}

TEST(PpmdDecoder, DecodesSevenZipArchives) {
  ASSERT_FALSE(testing::artifacts::seven_zip().empty())
      << "7-Zip is not installed";
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> options;
    unsigned restore_method;
    // Small pieces split the output over many reads, so the model and range coder state must carry
    // over from one read to the next.
    std::vector<std::size_t> pieces;
  };
  // 1 MiB of model memory fills up long before the end of these inputs, so
  // the model is restarted or cut back many times.
  const Case kCases[] = {
      {"text, order 6",
       testing::make_text(1 << 20, 21),
       {"-mo=6"},
       0,
       {7, 8192}},
      {"text, -mx=9", testing::make_text(512 << 10, 22), {"-mx=9"}, 1, {8192}},
      {"text, restart when full",
       testing::make_text(3 << 19, 23),
       {"-mo=8", "-mmem=1m", "-ma=0"},
       0,
       {8192}},
      {"text, cut off when full",
       testing::make_text(3 << 20, 24),
       {"-mo=8", "-mmem=1m", "-ma=1"},
       1,
       {8192}},
      {"binary, cut off when full",
       testing::make_binary(1 << 20, 25),
       {"-mo=16", "-mmem=1m", "-ma=1"},
       1,
       {8192}},
      {"binary, restart when full",
       testing::make_binary(1 << 20, 26),
       {"-mo=4", "-mmem=1m", "-ma=0"},
       0,
       {8192}},
      {"order 2", testing::make_text(100000, 27), {"-mo=2"}, 0, {1, 8192}},
      {"order 16", testing::make_binary(100000, 28), {"-mo=16"}, 0, {1, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"-mm=PPMd"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Bytes compressed = compress_with_7z(c.data, kPpmd, options);
    ASSERT_GT(compressed.size(), 2u);
    // The top four header bits hold the restore method. Checking them proves that the case
    // exercises the intended path, also for -mx=9, which names no method itself.
    EXPECT_EQ(header_of(compressed) >> 12, c.restore_method);
    for (std::size_t piece : c.pieces) {
      SCOPED_TRACE(piece);
      std::string error;
      const std::optional<Bytes> output =
          decode(compressed, c.data.size(), piece, &error);
      ASSERT_TRUE(output) << error;
      EXPECT_TRUE(*output == c.data);
    }
  }
}

TEST(PpmdDecoder, ChecksTheParameterHeader) {
  ASSERT_FALSE(testing::artifacts::seven_zip().empty())
      << "7-Zip is not installed";
  const Bytes data = testing::make_text(60000, 31);
  const Bytes compressed =
      compress_with_7z(data, kPpmd, {"-mm=PPMd", "-mo=6", "-mmem=1m"});
  ASSERT_GT(compressed.size(), 2u);
  const unsigned header = header_of(compressed);
  struct Case {
    const char* name;
    unsigned header;
    const char* error;  // empty: decodes to the same data
  };
  // This input never fills the model, so neither the memory size nor the
  // restore method changes the output.
  const Case kCases[] = {
      {"as written", header, ""},
      {"256 MiB of memory", (header & 0xF00F) | 0xFF0, ""},
      {"restore by cutting off", (header & 0x0FFF) | 0x1000, ""},
      {"order 1", header & 0xFFF0, "order"},
      {"restore method 2", (header & 0x0FFF) | 0x2000, "restore method"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes patched = compressed;
    // Only the two header bytes change; the coded data after them stays as 7-Zip wrote it.
    patched[0] = static_cast<std::uint8_t>(c.header);
    patched[1] = static_cast<std::uint8_t>(c.header >> 8);
    std::string error;
    const std::optional<Bytes> output =
        decode(patched, data.size(), 8192, &error);
    if (*c.error == '\0') {
      ASSERT_TRUE(output) << error;
      EXPECT_TRUE(*output == data);
    } else {
      EXPECT_FALSE(output);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  std::string error;
  // One byte is less than the 2-byte header, so the decoder must refuse before reading parameters.
  EXPECT_FALSE(decode(ByteView(compressed.data(), 1), data.size(), 1, &error));
  EXPECT_NE(error.find("ends early"), std::string::npos) << error;
}

TEST(PpmdDecoder, DamagedDataFailsOrDiffersButNeverCrashes) {
  ASSERT_FALSE(testing::artifacts::seven_zip().empty())
      << "7-Zip is not installed";
  const Bytes data = testing::make_text(300000, 41);
  const Bytes compressed =
      compress_with_7z(data, kPpmd, {"-mm=PPMd", "-mo=8", "-mmem=1m"});
  ASSERT_GT(compressed.size(), 1000u);
  // A cut at 4 leaves two bytes after the header, though the range decoder loads four to start;
  // the last cut loses just the final byte. Either way the decoder must notice that it read past
  // the input.
  for (std::size_t cut :
       {std::size_t{4}, compressed.size() / 2, compressed.size() - 1}) {
    SCOPED_TRACE(cut);
    std::string error;
    EXPECT_FALSE(
        decode(ByteView(compressed.data(), cut), data.size(), 8192, &error));
    EXPECT_FALSE(error.empty());
  }
  for (std::size_t at : {compressed.size() / 3, compressed.size() / 2}) {
    // Flipping a bit may still give a decodable stream, because PPMd data carries no checksum
    // here. Both a failure and wrong output are therefore accepted, but not the original data.
    for (int bit : {0, 6}) {
      SCOPED_TRACE(at * 8 + bit);
      Bytes damaged = compressed;
      damaged[at] ^= static_cast<std::uint8_t>(1 << bit);
      const std::optional<Bytes> output = decode(damaged, data.size(), 7);
      EXPECT_TRUE(!output || *output != data);
    }
  }
}

}  // namespace
}  // namespace brax
