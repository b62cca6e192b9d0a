// The entry decoders, one per compression method: over the system's
// compression libraries where one reads the method, and our own for Deflate64
// and PPMd, which no system library reads. make_entry_decoder picks among
// them. `compressed` is the entry's whole compressed data and must outlive the
// decoder. Those that take `error` return nothing with it set when their
// library cannot start on the data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "fun_zip/codecs/entry_decoder.h"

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

// Deflate64 (our own, beside the Deflate tables of deflate_huffman.h).
std::unique_ptr<EntryDecoder> make_deflate64_decoder(ByteView compressed);

// PPMd version H as ZIP stores it (our own); `uncompressed_size` is the size
// the archive declares, where the data ends.
std::unique_ptr<EntryDecoder> make_ppmd_decoder(
    ByteView compressed, std::uint64_t uncompressed_size);

}  // namespace brax
