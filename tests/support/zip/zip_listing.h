// For the packer's tests: archives read back by an independent reader, Python's
// zipfile, which also checks every entry's CRC-32 as it inflates it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing {

struct ZipEntryFields {
  std::string name;  // raw bytes as stored
  int flags = 0;
  int method = 0;
  int made_by_version = 0;
  int made_by_system = 0;
  int version_needed = 0;
  std::uint32_t external_attributes = 0;
  int internal_attributes = 0;
  int extra_length = 0;
  int comment_length = 0;
  std::string modified;  // "YYYY-MM-DD hh:mm:ss"
  int local_flags = 0;
  int local_extra_length = 0;
  std::string contents;
};

struct ZipListing {
  bool read = false;  // false when zipfile refused the archive
  std::string error;
  int comment_length = 0;
  std::vector<ZipEntryFields> entries;
};

// Writes `archive` to `directory`/archive.zip and returns that path.
std::filesystem::path save_archive(const TempDir& directory,
                                   const Bytes& archive);

// Every entry's fields as Python's zipfile reads them. With `full` false, only
// the central directory is read: no local header fields, no contents (much
// quicker for archives of many entries).
ZipListing read_zip_with_python(const Bytes& archive, bool full = true);

}  // namespace brax::testing
