// The disk a directory tree takes, for the per-job quota and the budget
// across jobs.
#pragma once

#include <cstdint>
#include <filesystem>

namespace brax::server {

// Bytes everything below `directory` (itself included) takes, each entry
// counted at the larger of its apparent size (st_size) and the blocks it
// holds: a sparse file counts what it would take once copied or downloaded,
// a directory or a file of a few bytes the blocks it really takes. Symbolic
// links are not followed; entries that vanish or cannot be read meanwhile
// are skipped.
std::uint64_t disk_usage(const std::filesystem::path& directory);

}  // namespace brax::server
