// Keeps a cached build warm although every upload arrives with fresh file
// times: cargo decides what to rebuild by comparing modification times, so a
// file whose content is the same as in the previous build of the same cache
// gets back the time it had then, and every other file gets the current time,
// later than anything that build wrote.
#pragma once

#include <filesystem>
#include <string>

namespace brax::server {

// Sets the modification time of each regular file below `project` (links are
// neither followed nor changed): the one `record` holds for the same relative
// path and SHA-256 digest, or else the current time. Then rewrites `record`
// with every file's digest and time as they are now, for the next build. A
// missing or damaged record counts as empty. False, with *error set, when a
// file cannot be read or its time set, or the record cannot be written; the
// times are then of no use to a cached build.
bool restore_source_times(const std::filesystem::path& project,
                          const std::filesystem::path& record,
                          std::string* error);

}  // namespace brax::server
