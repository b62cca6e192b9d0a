// The ZIP archive writer behind the packer: lays out already compressed
// entries as one whole archive in memory, local headers and data first, then
// the central directory and the end records.
#pragma once

#include "common/bytes.h"
#include "fun_zip/dos_time.h"
#include "fun_zip/packer.h"

namespace brax {

// The archive of `files`, one Deflate entry per element in map order, every
// entry stamped with `modified`. Each entry's compressed data is released as
// soon as it is copied, so the entries and the archive are not both held whole.
// The ZIP64 end records are added only when there are 65,536 entries or more or
// the central directory's offset or size needs more than 32 bits.
Bytes write_zip_archive(ProjectFiles files, zip::DosDateTime modified);

}  // namespace brax
