// Helpers for the tests of our own entry decoders: test data made
// deterministically, archives made by the real 7-Zip, and a reader that
// drains a decoder in pieces of a given size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fun_zip/codecs/entry_decoder.h"

namespace brax::testing {

// Text-like bytes: lines of words drawn from a fixed vocabulary.
Bytes make_text(std::size_t size, std::uint32_t seed);

// Binary-like bytes: random stretches, runs and repeats of earlier data.
Bytes make_binary(std::size_t size, std::uint32_t seed);

Bytes random_bytes(std::size_t size, std::uint32_t seed);

// Archives `data` as one file with `7z a -tzip <options>` and returns the
// entry's raw compressed data, read through the local header, which must
// name `method` (7z stores data it cannot compress). Fails the test when
// 7-Zip is not installed.
Bytes compress_with_7z(const Bytes& data, std::uint16_t method,
                       const std::vector<std::string>& options);

// Everything the decoder produces, read in pieces of `piece` bytes; nothing
// once it fails (with its reason in `error`) or produces more than `cap`.
std::optional<Bytes> decode_all(EntryDecoder& decoder, std::size_t piece,
                                std::size_t cap, std::string* error = nullptr);

}  // namespace brax::testing
