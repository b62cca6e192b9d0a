// The disk a directory tree takes, for the per-job quota and the budget
// across jobs.
#pragma once

#include <cstdint>
#include <filesystem>

namespace brax::server {

// Bytes of disk allocated to everything below `directory` (itself included),
// counted by allocated blocks so sparse files count what they use. Symbolic
// links are not followed; entries that vanish or cannot be read meanwhile are
// skipped.
std::uint64_t disk_usage(const std::filesystem::path& directory);

}  // namespace brax::server
