#include "fun_zip/format/zip_writer.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cassert>
#include <vector>

#include "common/fatal.h"
#include "fun_zip/format/little_endian.h"
#include "fun_zip/format/zip_format.h"

namespace brax {
namespace {

using namespace zip;

// Where an entry's local header landed and how much data followed it; kept
// because the data itself is gone by the time the central directory is written.
struct Placement {
  std::uint64_t offset = 0;
  std::uint64_t compressed_size = 0;
};

bool has_non_ascii(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80;
  });
}

// Fields of 16 or 32 bits hold their all-ones value when the real one does not
// fit; readers then take it from the ZIP64 end record.
std::uint16_t fit_16(std::uint64_t value) {
  return static_cast<std::uint16_t>(std::min(value, kMax16));
}
std::uint32_t fit_32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min(value, kMax32));
}

// The fields local and central headers share, from "version needed" to the
// name length; the central header has "version made by" in front of them.
void put_common_fields(Bytes& out, const std::string& name,
                       const PackedFile& file, std::uint64_t compressed_size,
                       DosDateTime modified) {
  put_u16(out, kVersionNeeded);
  put_u16(out, has_non_ascii(name) ? kFlagUtf8Name : 0);
  put_u16(out, kMethodDeflate);
  put_u16(out, modified.time);
  put_u16(out, modified.date);
  put_u32(out, file.crc32);
  put_u32(out, fit_32(compressed_size));
  put_u32(out, fit_32(file.uncompressed_size));
  put_u16(out, static_cast<std::uint16_t>(name.size()));
  put_u16(out, 0);  // extra field length
}

void put_name(Bytes& out, const std::string& name) {
  out.insert(out.end(), name.begin(), name.end());
}

// `out` starts at archive offset `out_offset`.
void put_end_records(Bytes& out, std::uint64_t out_offset,
                     std::uint64_t entries, std::uint64_t directory_offset,
                     std::uint64_t directory_size, bool zip64) {
  if (zip64) {
    const std::uint64_t record_offset = out_offset + out.size();
    put_u32(out, kZip64EndRecordSignature);
    put_u64(out, kZip64EndRecordRest);
    put_u16(out, kVersionMadeBy);
    put_u16(out, kVersionNeededZip64);
    put_u32(out, 0);  // this disk
    put_u32(out, 0);  // disk where the central directory starts
    put_u64(out, entries);
    put_u64(out, entries);
    put_u64(out, directory_size);
    put_u64(out, directory_offset);

    put_u32(out, kZip64LocatorSignature);
    put_u32(out, 0);  // disk with the ZIP64 end record
    put_u64(out, record_offset);
    put_u32(out, 1);  // total disks
  }
  put_u32(out, kEndRecordSignature);
  put_u16(out, 0);  // this disk
  put_u16(out, 0);  // disk where the central directory starts
  put_u16(out, fit_16(entries));
  put_u16(out, fit_16(entries));
  put_u32(out, fit_32(directory_size));
  put_u32(out, fit_32(directory_offset));
  put_u16(out, 0);  // comment length
}

// Compressed entries are mostly small heap blocks; freeing them only returns
// them to the allocator, which keeps the pages. Giving whole free pages back to
// the system now and then keeps the entries and what the sink makes of them
// (the archive, or its Base64 text) from both being resident at full size.
constexpr std::size_t kTrimStep = 4 << 20;

void hand_back_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// The sizes that fix the archive's layout before any of it is written.
struct Layout {
  std::uint64_t data_size = 0;       // local headers and entry data
  std::uint64_t directory_size = 0;  // central directory
  bool zip64 = false;
  std::uint64_t total() const {
    return data_size + directory_size + kEndRecordSize +
           (zip64 ? kZip64EndRecordSize + kZip64LocatorSize : 0);
  }
};

Layout layout_of(const PackedFiles& files) {
  Layout layout;
  for (const auto& [name, file] : files) {
    layout.data_size += kLocalHeaderSize + name.size() + file.deflated.size();
    layout.directory_size += kCentralHeaderSize + name.size();
  }
  layout.zip64 = files.size() > kMax16 || layout.data_size > kMax32 ||
                 layout.directory_size > kMax32;
  return layout;
}

// Central directory records go to the sink in batches of about this size,
// not one call per entry.
constexpr std::size_t kRecordBatch = 64 * 1024;

}  // namespace

std::uint64_t zip_archive_size(const PackedFiles& files) {
  return layout_of(files).total();
}

void write_zip_archive(PackedFiles files, zip::DosDateTime modified,
                       const ByteSink& sink) {
  const Layout layout = layout_of(files);
  std::vector<Placement> placements;
  placements.reserve(files.size());
  Bytes records;  // the records not yet handed over, reused throughout
  std::uint64_t offset = 0;
  std::size_t released = 0;
  for (auto& [name, file] : files) {
    placements.push_back({offset, file.deflated.size()});
    records.clear();
    put_u32(records, kLocalHeaderSignature);
    put_common_fields(records, name, file, file.deflated.size(), modified);
    put_name(records, name);
    sink(records);
    sink(file.deflated);
    offset += records.size() + file.deflated.size();
    released += file.deflated.size();
    Bytes().swap(file.deflated);
    if (released >= kTrimStep) {
      hand_back_free_memory();
      released = 0;
    }
  }
  assert(offset == layout.data_size);

  records.clear();
  auto placement = placements.begin();
  for (const auto& [name, file] : files) {
    put_u32(records, kCentralHeaderSignature);
    put_u16(records, kVersionMadeBy);
    put_common_fields(records, name, file, placement->compressed_size,
                      modified);
    put_u16(records, 0);  // comment length
    put_u16(records, 0);  // disk number start
    put_u16(records, 0);  // internal attributes
    put_u32(records, static_cast<std::uint32_t>(file.mode) << 16);
    put_u32(records, fit_32(placement->offset));
    put_name(records, name);
    ++placement;
    if (records.size() >= kRecordBatch) {
      sink(records);
      records.clear();
    }
  }
  // The end records follow the directory; the buffer holds its last part.
  const std::uint64_t directory_offset = layout.data_size;
  const std::uint64_t directory_end = directory_offset + layout.directory_size;
  put_end_records(records, directory_end - records.size(), files.size(),
                  directory_offset, layout.directory_size, layout.zip64);
  sink(records);
}

Bytes write_zip_archive(PackedFiles files, zip::DosDateTime modified) {
  const std::uint64_t total = zip_archive_size(files);
  Bytes out;
  // On 32-bit platforms an archive past 2 GiB cannot be held in memory.
  if (total > out.max_size())
    fatal_stop(kUnexpectedFailure, "archive too large");
  // Allocated once, at its final size.
  out.reserve(static_cast<std::size_t>(total));
  write_zip_archive(std::move(files), modified, [&out](ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  assert(out.size() == total);
  return out;
}

}  // namespace brax
