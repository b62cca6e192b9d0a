// The project packer: a directory tree as one in-memory ZIP archive with a
// Deflate entry per regular file.
#pragma once

#include <string>

#include "common/bytes.h"
#include "fun_zip/archive_writer.h"

namespace brax {

// What the upload leaves out, by name: cargo's output folder and the client's
// own executable. The folder named kOutputFolder is left out at the top of
// the project, and below it only when one of kCargoOutputMarkers is in it, so
// a module folder such as src/target/ is uploaded. kClientExecutable is left
// out at any depth.
inline constexpr const char* kOutputFolder = "target";
inline constexpr const char* kClientExecutable = "brax_client.exe";
// Files cargo writes into every output folder it uses.
inline constexpr const char* kCargoOutputMarkers[] = {"CACHEDIR.TAG",
                                                      ".rustc_info.json"};

// Packs the tree at `directory` (the client packs "."): depth first,
// following symbolic links, every regular file under its path relative to
// `directory` except what is left out (above), all stamped with the current
// time. Fatal stop on any failure.
Bytes pack_project(const std::string& directory = ".");

// The walk of pack_project: every file of the tree at `directory` added to
// `archive`, compressed, for the caller to finish. Fatal stop on any failure.
void add_project_files(ArchiveWriter& archive,
                       const std::string& directory = ".");

}  // namespace brax
