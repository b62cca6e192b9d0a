// The decoder the unpacker uses for an entry: chosen by the entry's method and
// flags, and held to the size the archive declares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "fun_zip/codecs/entry_decoder.h"

namespace brax {

// The decoder for one entry's `compressed` data (which must outlive it), by
// its method and general purpose `flags`, or nothing with `error` set: an
// encrypted entry ("encrypted entry"), a method the unpacker does not read
// ("unsupported compression method 7"), or a codec that cannot start. Its
// reads fail once the data would go beyond `uncompressed_size` or when it ends
// short of it, which also guards against archives that expand without bound.
std::unique_ptr<EntryDecoder> make_entry_decoder(
    std::uint16_t method, std::uint16_t flags, ByteView compressed,
    std::uint64_t uncompressed_size, std::string* error);

}  // namespace brax
