// Whole files turned into packed ZIP entries: a raw Deflate stream at level 6
// and the CRC-32 of the contents, with one compressor reused for many files.
#pragma once

#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "fun_zip/format/zip_writer.h"

namespace brax {

class DeflatePacker {
 public:
  // Fatal stop when no compressor can be made.
  DeflatePacker();
  ~DeflatePacker();
  DeflatePacker(const DeflatePacker&) = delete;
  DeflatePacker& operator=(const DeflatePacker&) = delete;

  // Packs `contents` (taken over and released before the compressed copy is
  // made, so at most two file-sized buffers are alive) as an entry of `mode`.
  PackedFile pack(Bytes contents, std::uint16_t mode);

 private:
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
};

}  // namespace brax
