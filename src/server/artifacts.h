// The artifact archive of a finished build: the executables and libraries
// cargo left in target/<profile>/, zipped with their UNIX modes so they
// arrive executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace brax::server {

// True for a build product worth handing back: a library by its extension
// (.so, .a, .rlib, .dylib, .dll) or a file with an execute bit.
bool is_artifact(const std::string& file_name, unsigned mode);

// A ZIP archive of the regular files directly in
// `project_directory`/target/`profile` for which is_artifact holds, named
// "<profile>/<file>" (relative to target/), Deflate-compressed, each with its
// permission bits. Symbolic links are not followed. Nothing, with *error set,
// when there is no such file or one cannot be read.
std::optional<Bytes> zip_artifacts(
    const std::filesystem::path& project_directory, const std::string& profile,
    std::string* error);

}  // namespace brax::server
