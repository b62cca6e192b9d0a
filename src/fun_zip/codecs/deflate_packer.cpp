/*
 * Compresses a whole buffer in one libdeflate call and returns it with its CRC-32, size and mode.
 * The constructor allocates the compressor that every pack() call then reuses.
 */
#include "fun_zip/codecs/deflate_packer.h"

#include <libdeflate.h>

#include <cerrno>

#include "common/fatal.h"

namespace brax {
namespace {

constexpr int kCompressionLevel = 6;

}  // namespace

struct DeflatePacker::Compressor {
  libdeflate_compressor* handle =
      libdeflate_alloc_compressor(kCompressionLevel);
  ~Compressor() { libdeflate_free_compressor(handle); }
};

DeflatePacker::DeflatePacker() : compressor_(std::make_unique<Compressor>()) {
  if (compressor_->handle == nullptr)
    fatal_stop_errno(kUnexpectedFailure, ENOMEM);
}

DeflatePacker::~DeflatePacker() = default;

PackedFile DeflatePacker::pack(Bytes contents, std::uint16_t mode) {
  libdeflate_compressor* compressor = compressor_->handle;
  PackedFile packed;
  packed.mode = mode;
  packed.uncompressed_size = contents.size();
  // The checksum and size describe the uncompressed bytes, so both are taken before contents is
  // released below.
  packed.crc32 = libdeflate_crc32(0, contents.data(), contents.size());
  const std::size_t bound =
      libdeflate_deflate_compress_bound(compressor, contents.size());
  // Left uninitialised: only the pages the stream really fills are touched.
  auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  const std::size_t size = libdeflate_deflate_compress(
      compressor, contents.data(), contents.size(), scratch.get(), bound);
  if (size == 0) fatal_stop(kUnexpectedFailure);  // the bound always fits
  // Swapping with an empty temporary frees the storage at the end of this statement, whereas
  // clear() could keep the capacity allocated during the copy.
  Bytes().swap(contents);
  packed.deflated.assign(scratch.get(), scratch.get() + size);
  return packed;
}

}  // namespace brax
