// The project packer: a directory tree as one in-memory ZIP archive with a
// Deflate entry per regular file.
#pragma once

#include <string>

#include "common/bytes.h"

namespace brax {

// Names left out of the project wherever they stand: the build output
// directory and the client's own executable.
inline constexpr const char* kExcludedNames[] = {"target", "brax_client.exe"};

// Packs the tree at `directory` (the client packs "."): depth first,
// following symbolic links, every regular file under its path relative to
// `directory`, all stamped with the current time. Fatal stop on any failure.
Bytes pack_project(const std::string& directory = ".");

}  // namespace brax
