// Helpers for the tests of our own entry decoders: test data made
// deterministically, archives made by the real 7-Zip, and a reader that
// drains a decoder in pieces of a given size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fun_zip/entry_decoder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing {

// Text-like bytes: lines of words drawn from a fixed vocabulary.
inline Bytes make_text(std::size_t size, std::uint32_t seed) {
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
    const std::string& word = words[pick * pick / 4000];
    text.insert(text.end(), word.begin(), word.end());
    text.push_back(random() % 12 == 0 ? '\n' : ' ');
  }
  text.resize(size);
  return text;
}

// Binary-like bytes: random stretches, runs and repeats of earlier data.
inline Bytes make_binary(std::size_t size, std::uint32_t seed) {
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

inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

inline std::string seven_zip_program() {
  return have_program("7z") ? "7z" : have_program("7zz") ? "7zz" : "";
}

// Archives `data` as one file with `7z a -tzip <options>` and returns the
// entry's raw compressed data, read through the local header, which must
// name `method` (7z stores data it cannot compress).
inline Bytes compress_with_7z(const Bytes& data, std::uint16_t method,
                              const std::vector<std::string>& options) {
  TempDir dir;
  write_file(dir / "data.bin", as_text(data));
  std::vector<std::string> argv = {seven_zip_program(), "a", "-tzip"};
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
  const std::size_t start = 30 + u16(26) + u16(28);
  EXPECT_LE(start + compressed_size, zip.size());
  if (start + compressed_size > zip.size()) return {};
  return Bytes(zip.begin() + start, zip.begin() + start + compressed_size);
}

// Everything the decoder produces, read in pieces of `piece` bytes; nothing
// once it fails (with its reason in `error`) or produces more than `cap`.
inline std::optional<Bytes> decode_all(EntryDecoder& decoder, std::size_t piece,
                                       std::size_t cap,
                                       std::string* error = nullptr) {
  Bytes out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    const std::optional<std::size_t> n = decoder.read(buffer);
    if (!n) {
      if (error) *error = decoder.error();
      return std::nullopt;
    }
    if (*n == 0) return out;
    EXPECT_LE(*n, piece);
    out.insert(out.end(), buffer.begin(), buffer.begin() + *n);
    if (out.size() > cap) {
      if (error) *error = "more output than expected";
      return std::nullopt;
    }
  }
}

}  // namespace brax::testing
