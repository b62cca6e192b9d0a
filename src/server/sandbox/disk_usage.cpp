#include "server/sandbox/disk_usage.h"

#include <ftw.h>

#include <algorithm>

namespace brax::server {
namespace {

// nftw takes a plain function; each walk runs on one thread.
thread_local std::uint64_t walk_total = 0;

int add_entry(const char*, const struct stat* status, int kind, FTW*) {
  // Entries that vanished or cannot be read (FTW_NS) have no status; the
  // walk goes on, so a build cannot end it early by racing it.
  if (kind == FTW_NS) return 0;
  // st_blocks counts 512-byte units whatever the file system's block size.
  walk_total += std::max(static_cast<std::uint64_t>(status->st_size),
                         static_cast<std::uint64_t>(status->st_blocks) * 512);
  return 0;
}

}  // namespace

std::uint64_t disk_usage(const std::filesystem::path& directory) {
  walk_total = 0;
  ::nftw(directory.c_str(), add_entry, 32, FTW_PHYS | FTW_MOUNT);
  return walk_total;
}

}  // namespace brax::server
