/*
 * Produces test input for decompression and reads decoders to their end. The three generators
 * depend on nothing but size and seed, so the same arguments give the same bytes again.
 * compress_with_7z turns data into a raw compressed stream by cutting it out of an archive, and
 * decode_all collects a decoder's output in one buffer.
 */
#include "support/zip/decoder_data.h"

#include <gtest/gtest.h>

#include <random>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip/zip_tools.h"

namespace brax::testing {

Bytes make_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string word;
    const std::size_t length = 2 + random() % 9;
    for (std::size_t k = 0; k < length; ++k) {
      word += static_cast<char>('a' + random() % 26);
    }
    words.push_back(word);
  }
  Bytes text;
  text.reserve(size + 16);
  while (text.size() < size) {
    // Skewed choice, so that some words are much more common than others.
    const std::uint32_t pick = random() % 4000;
    // Squaring favours low indexes: pick 1000 gives 250 and pick 3999 gives 3998, so about a
    // quarter of the picks fall on the first 250 words. The largest square, 15992001, fits in 32
    // bits.
    const std::string& word = words[pick * pick / 4000];
    text.insert(text.end(), word.begin(), word.end());
    text.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  // The last word and its separator may run past size by up to 10 bytes, which are cut here.
  text.resize(size);
  return text;
}

Bytes make_binary(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    const std::size_t length = 1 + random() % 300;
    switch (random() % 4) {
      case 0:
        for (std::size_t i = 0; i < length; ++i) data.push_back(random());
        break;
      case 1:
        data.insert(data.end(), length, static_cast<std::uint8_t>(random()));
        break;
      // Half of the cases copy an earlier stretch, which gives a compressor matches to find. While
      // there is too little data to copy from, the round adds nothing and the loop draws again.
      default:
        if (data.size() > length) {
          const std::size_t from = random() % (data.size() - length);
          for (std::size_t i = 0; i < length; ++i) {
            data.push_back(data[from + i]);
          }
        }
        break;
    }
  }
  data.resize(size);
  return data;
}

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

Bytes compress_with_7z(const Bytes& data, std::uint16_t method,
                       const std::vector<std::string>& options) {
  TempDir dir;
  write_file(dir / "data.bin", as_text(data));
  const std::string program = artifacts::seven_zip();
  EXPECT_FALSE(program.empty()) << "7-Zip is not installed";
  std::vector<std::string> argv = {program, "a", "-tzip"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back((dir / "out.zip").string());
  argv.push_back((dir / "data.bin").string());
  const ProcessResult result = run_process(argv);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
  const std::string zip = read_file(dir / "out.zip");
  if (zip.size() < 30) return {};
  const auto u16 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(zip[at])) |
           std::uint32_t(std::uint8_t(zip[at + 1])) << 8;
  };
  EXPECT_EQ(u16(8), method);
  const std::uint32_t compressed_size = u16(18) | u16(20) << 16;
  // The fixed part of a ZIP local header is 30 bytes, followed by the name and the extra field,
  // whose lengths stand at 26 and 28. An 8-byte name without an extra field puts the data at 38.
  const std::size_t start = 30 + u16(26) + u16(28);
  EXPECT_LE(start + compressed_size, zip.size());
  // EXPECT_LE records a failure but goes on, so this return keeps the iterators below in range.
  if (start + compressed_size > zip.size()) return {};
  return Bytes(zip.begin() + start, zip.begin() + start + compressed_size);
}

std::optional<Bytes> decode_all(EntryDecoder& decoder, std::size_t piece,
                                std::size_t cap, std::string* error) {
  Bytes out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    std::string why;
    const std::optional<std::size_t> n = decoder.read(buffer, &why);
    if (!n) {
      if (error) *error = why;
      return std::nullopt;
    }
    if (*n == 0) return out;
    EXPECT_LE(*n, piece);
    out.insert(out.end(), buffer.begin(), buffer.begin() + *n);
    // Output of exactly cap bytes is accepted; the limit stops a decoder that would go on
    // producing data.
    if (out.size() > cap) {
      if (error) *error = "more output than expected";
      return std::nullopt;
    }
  }
}

}  // namespace brax::testing
