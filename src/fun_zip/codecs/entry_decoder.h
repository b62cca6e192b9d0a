// The streaming interface behind every compression method the unpacker reads:
// the caller pulls uncompressed bytes in pieces of its own size, so memory use
// never grows with the size of one entry. The decoders themselves are made by
// the factories in codec_decoders.h and decoder_for_method.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brax {

class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;

  // Writes up to out.size() uncompressed bytes into `out` and returns how many
  // (at least 1 while data remains, given a non-empty `out`), 0 once the data
  // has ended, or nothing when the compressed data is malformed or ends early,
  // with *error saying why ("invalid distance too far back").
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                          std::string* error) = 0;
};

}  // namespace brax
