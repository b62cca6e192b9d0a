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

void put_end_records(Bytes& out, std::uint64_t entries,
                     std::uint64_t directory_offset,
                     std::uint64_t directory_size, bool zip64) {
  if (zip64) {
    const std::uint64_t record_offset = out.size();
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
// the system now and then keeps the entries and the archive from both being
// resident at their full size.
constexpr std::size_t kTrimStep = 4 << 20;

void hand_back_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

Bytes write_zip_archive(PackedFiles files, zip::DosDateTime modified) {
  // Size everything first so the archive is allocated once, at its final size.
  std::uint64_t data_size = 0;
  std::uint64_t directory_size = 0;
  for (const auto& [name, file] : files) {
    data_size += kLocalHeaderSize + name.size() + file.deflated.size();
    directory_size += kCentralHeaderSize + name.size();
  }
  const bool zip64 =
      files.size() > kMax16 || data_size > kMax32 || directory_size > kMax32;
  const std::uint64_t total =
      data_size + directory_size + kEndRecordSize +
      (zip64 ? kZip64EndRecordSize + kZip64LocatorSize : 0);

  Bytes out;
  // On 32-bit platforms an archive past 2 GiB cannot be held in memory.
  if (total > out.max_size())
    fatal_stop(kUnexpectedFailure, "archive too large");
  out.reserve(static_cast<std::size_t>(total));
  std::vector<Placement> placements;
  placements.reserve(files.size());
  std::size_t released = 0;
  for (auto& [name, file] : files) {
    placements.push_back({out.size(), file.deflated.size()});
    put_u32(out, kLocalHeaderSignature);
    put_common_fields(out, name, file, file.deflated.size(), modified);
    put_name(out, name);
    out.insert(out.end(), file.deflated.begin(), file.deflated.end());
    released += file.deflated.size();
    Bytes().swap(file.deflated);
    if (released >= kTrimStep) {
      hand_back_free_memory();
      released = 0;
    }
  }

  const std::uint64_t directory_offset = out.size();
  auto placement = placements.begin();
  for (const auto& [name, file] : files) {
    put_u32(out, kCentralHeaderSignature);
    put_u16(out, kVersionMadeBy);
    put_common_fields(out, name, file, placement->compressed_size, modified);
    put_u16(out, 0);  // comment length
    put_u16(out, 0);  // disk number start
    put_u16(out, 0);  // internal attributes
    put_u32(out, static_cast<std::uint32_t>(file.mode) << 16);
    put_u32(out, fit_32(placement->offset));
    put_name(out, name);
    ++placement;
  }

  put_end_records(out, files.size(), directory_offset, directory_size, zip64);
  assert(out.size() == total);
  return out;
}

}  // namespace brax
