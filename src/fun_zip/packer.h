// The project packer: a directory tree as one in-memory ZIP archive with a
// Deflate entry per regular file.
#pragma once

#include <string>

#include "common/bytes.h"
#include "fun_zip/archive_writer.h"

namespace brax {

// Names left out of the project wherever they stand: the build output
// directory and the client's own executable.
inline constexpr const char* kExcludedNames[] = {"target", "brax_client.exe"};

// Packs the tree at `directory` (the client packs "."): depth first,
// following symbolic links, every regular file under its path relative to
// `directory`, all stamped with the current time. Fatal stop on any failure.
Bytes pack_project(const std::string& directory = ".");

// The walk of pack_project: every file of the tree at `directory` added to
// `archive`, compressed, for the caller to finish. Fatal stop on any failure.
void add_project_files(ArchiveWriter& archive,
                       const std::string& directory = ".");

}  // namespace brax
