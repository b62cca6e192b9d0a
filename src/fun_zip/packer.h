// The project packer: the working directory tree as one in-memory ZIP archive
// with a Deflate entry per regular file.
#pragma once

#include <map>
#include <string>

#include "common/bytes.h"

namespace brax {

// Names left out of the project wherever they stand: the build output
// directory and the client's own executable.
inline constexpr const char* EXCLUDED_NAMES[] = {"target", "brax_client.exe"};

// One file, compressed as soon as it was read, so the raw contents of every
// file are never held at once.
struct PackedFile {
  Bytes deflated;           // raw Deflate stream, level 6
  std::uint32_t crc32 = 0;  // of the uncompressed contents
  std::uint64_t uncompressed_size = 0;
  // UNIX file type and permission bits, kept in the upper half of the
  // entry's external attributes; the default is a regular file rwxr-xr-x.
  std::uint16_t unix_mode = 0100755;
};

// Entry name ("src/main.rs") to its packed file; ordered, so archives of an
// unchanged tree list their entries in the same order.
using ProjectFiles = std::map<std::string, PackedFile>;

// Walks `directory_path` depth first, following symbolic links, and adds every
// regular file under `prefix` + its name. Fatal stop on any read failure.
void collect_files(const std::string& directory_path, const std::string& prefix,
                   ProjectFiles& files);

// Packs "." into a ZIP archive. Fatal stop on any failure.
Bytes pack_project();

}  // namespace brax
