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

// Copies the regular files directly in `from` for which is_artifact holds
// into `to` (made when missing), with their permission bits, replacing files
// of the same name: a build's output leaves the cache it was built in for the
// job's own directory. Nothing to copy is no error (the build left its
// artifacts in `to` itself, say). False, with *error set, when a file cannot
// be copied.
bool copy_artifacts(const std::filesystem::path& from,
                    const std::filesystem::path& to, std::string* error);

// A ZIP archive of the regular files directly in
// `project_directory`/target/`profile` for which is_artifact holds, named
// "<profile>/<file>" (relative to target/), Deflate-compressed, each with its
// permission bits. Symbolic links are not followed, neither for the files
// nor for target/ and its profile directory. Nothing, with *error set,
// when there is no such file or one cannot be read.
std::optional<Bytes> zip_artifacts(
    const std::filesystem::path& project_directory, const std::string& profile,
    std::string* error);

}  // namespace brax::server
