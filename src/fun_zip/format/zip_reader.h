// Reading the structure of a ZIP archive held in memory: the end records, the
// central directory and each entry's local header. Every length and offset is
// checked against the buffer before use, since the archive comes from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace brax {

// One central directory header, with the ZIP64 extra field already applied.
struct CentralEntry {
  std::string name;  // decoded to UTF-8 (see decode_entry_name)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  // Its local header and data share bytes with another entry's: a crafted
  // archive can point many entries at one compressed block and so unpack far
  // more than it holds. Never true in an archive a ZIP writer made.
  bool overlaps_another = false;
};

// The entries of `archive` in central-directory order, or nothing when the
// bytes are not a readable single-disk ZIP archive (no end record, a
// multi-disk archive, a central directory that does not fit or does not
// parse). Entries whose local header and data overlap another entry's are
// marked (overlaps_another); entries whose local header cannot be read are
// left for locate_entry_data to report.
std::optional<std::vector<CentralEntry>> read_central_directory(
    ByteView archive);

// The number of entries the end records of `archive` declare, or nothing when
// they cannot be read. Costs no more than finding the end records, so a limit
// on entries can be checked before read_central_directory spends memory on
// each of them.
std::optional<std::uint64_t> declared_entry_count(ByteView archive);

// The compressed data of `entry`, found through its local header; nothing when
// the local header is missing or malformed or the data runs past the archive,
// with `error` saying which.
std::optional<ByteView> locate_entry_data(ByteView archive,
                                          const CentralEntry& entry,
                                          std::string* error);

}  // namespace brax
