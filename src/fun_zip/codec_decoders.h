// Entry decoders over the system's compression libraries, one per method; the
// factory in entry_decoders.cpp picks among them. Each returns nothing with
// `error` set when its library cannot start on the data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "fun_zip/entry_decoder.h"

namespace brax {

// Raw Deflate (zlib).
std::unique_ptr<EntryDecoder> make_inflate_decoder(ByteView compressed,
                                                   std::string* error);

// bzip2 (libbz2); concatenated streams are read one after the other.
std::unique_ptr<EntryDecoder> make_bzip2_decoder(ByteView compressed,
                                                 std::string* error);

// ZIP's LZMA: a 4-byte header (version 2 | properties size 2), 5 bytes of
// properties, then raw LZMA1 data that ends with an end marker when
// `end_marker` is set and after `uncompressed_size` bytes otherwise.
std::unique_ptr<EntryDecoder> make_lzma_decoder(ByteView compressed,
                                                bool end_marker,
                                                std::uint64_t uncompressed_size,
                                                std::string* error);

// A whole .xz stream (liblzma).
std::unique_ptr<EntryDecoder> make_xz_decoder(ByteView compressed,
                                              std::string* error);

// zstd frames (libzstd), one after the other.
std::unique_ptr<EntryDecoder> make_zstd_decoder(ByteView compressed,
                                                std::string* error);

}  // namespace brax
