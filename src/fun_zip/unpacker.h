// The unpacker: writes the files of a ZIP archive held in memory below a
// destination directory, never outside it. The client unpacks its downloaded
// artifacts with it, the build server the projects it is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace brax {

// Entries an archive may hold, files and directories alike: each costs an
// inode and a file system call however small it is, so a count far past any
// real build's output can only fill the file system's inode table.
inline constexpr std::uint64_t kDefaultMaxEntries = 100'000;

// What downloaded artifacts may unpack to.
struct ArtifactLimits {
  std::uint64_t max_entries = kDefaultMaxEntries;
  // The setting that raises max_entries, named in the refusal; may be empty.
  std::string_view setting;
};

// Unpacks `archive` below `destination` (the client passes "target"), entry by
// entry in central-directory order, once its entry count is within `limits`
// (checked before anything is written). Entries with unsafe names are skipped
// silently. Stops at the first failure and returns false with *error saying
// what failed, e.g. "release/app: CRC-32 mismatch", "not a ZIP archive" or
// "the archive holds more than the limit of 100000 entries
// (BRAX_MAX_ENTRIES)". Never stops the process.
bool unpack_artifacts(ByteView archive,
                      const std::filesystem::path& destination,
                      std::string* error, const ArtifactLimits& limits = {});

// What an uploaded project may unpack to.
struct ProjectLimits {
  // Total of the sizes the entries declare, bytes. The decoders hold every
  // entry to its declared size, so the total is what can reach the disk.
  std::uint64_t max_unpacked = 0;
  // Entries (files and directories), as for artifacts.
  std::uint64_t max_entries = kDefaultMaxEntries;
};

enum class ProjectUnpack {
  kDone,
  kTooLarge,     // beyond `limits`; nothing was written
  kUnreadable,   // not a readable archive, or an entry failed
  kNotAdmitted,  // `admit` refused its size; nothing was written
  kNoSpace,      // the file system ran out of space or quota on the way
};

// Unpacks an uploaded project as unpack_artifacts does, after checking it
// against `limits` before anything is written. On any end but kDone, *error
// says why ("unpacks to more than the limit of 3000 bytes", "holds more than
// the limit of 100000 entries", "src/main.rs:
// CRC-32 mismatch"); what was written before a failed entry stays for the
// caller to remove. `admit`, when given, is told what the entries will take
// on the disk (their declared sizes in whole blocks, and a block per
// directory) once they are within the limits, before anything is written
// (the server reserves the disk with it); false ends with kNotAdmitted.
// Never stops the process.
ProjectUnpack unpack_project(
    ByteView archive, const std::filesystem::path& destination,
    const ProjectLimits& limits, std::string* error,
    const std::function<bool(std::uint64_t declared)>& admit = {});

}  // namespace brax
