// The ZIP record layout behind ArchiveWriter: already compressed entries laid
// out as one whole archive in memory, local headers and data first, then the
// central directory and the end records.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"
#include "fun_zip/format/dos_time.h"

namespace brax {

// One entry, compressed as soon as its contents were read, so the raw
// contents of every file are never held at once.
struct PackedFile {
  Bytes deflated;           // raw Deflate stream
  std::uint32_t crc32 = 0;  // of the uncompressed contents
  std::uint64_t uncompressed_size = 0;
  // UNIX file type and permission bits, kept in the upper half of the
  // entry's external attributes.
  std::uint16_t mode = 0;
};

// Entry name to its packed file; ordered, so archives of an unchanged tree
// list their entries in the same order.
using PackedFiles = std::map<std::string, PackedFile>;

// The archive of `files`, one Deflate entry per element in map order, every
// entry stamped with `modified`. Each entry's compressed data is released as
// soon as it is copied, so the entries and the archive are not both held whole.
// The ZIP64 end records are added only when there are 65,536 entries or more or
// the central directory's offset or size needs more than 32 bits. Fatal stop
// when the archive is larger than a buffer can hold.
Bytes write_zip_archive(PackedFiles files, zip::DosDateTime modified);

// The same archive handed to `sink` in order, in pieces (a header, an entry's
// data, a batch of directory records), never held whole: each entry's data
// is released once the sink has had it. Pieces are valid only during the
// call that hands them over.
void write_zip_archive(PackedFiles files, zip::DosDateTime modified,
                       const ByteSink& sink);

// The size in bytes of the archive of `files`.
std::uint64_t zip_archive_size(const PackedFiles& files);

}  // namespace brax
