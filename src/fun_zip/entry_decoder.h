// The streaming interface behind every compression method the unpacker reads:
// the caller pulls uncompressed bytes in pieces of its own size, so memory use
// never grows with the size of one entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"

namespace brax {

class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;

  // Writes up to out.size() uncompressed bytes into `out` and returns how many
  // (at least 1 while data remains, given a non-empty `out`), 0 once the data
  // has ended, or nothing when the compressed data is malformed or ends early;
  // error() then says why.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> out) = 0;

  // Why the last read failed, e.g. "invalid distance too far back".
  virtual std::string error() const = 0;
};

// The decoder for one entry's `compressed` data (which must outlive it), by
// its method and general purpose `flags`, or nothing with `error` set: an
// encrypted entry ("encrypted entry"), a method the unpacker does not read
// ("unsupported compression method 7"), or a codec that cannot start. Its
// reads fail once the data would go beyond `uncompressed_size` or when it ends
// short of it, which also guards against archives that expand without bound.
std::unique_ptr<EntryDecoder> make_entry_decoder(
    std::uint16_t method, std::uint16_t flags, ByteView compressed,
    std::uint64_t uncompressed_size, std::string* error);

// Decoders of our own for the methods no system library reads. `compressed`
// is the entry's whole compressed data and must outlive the decoder;
// `uncompressed_size` is the size the archive declares.
std::unique_ptr<EntryDecoder> make_deflate64_decoder(ByteView compressed);
std::unique_ptr<EntryDecoder> make_ppmd_decoder(
    ByteView compressed, std::uint64_t uncompressed_size);

}  // namespace brax
