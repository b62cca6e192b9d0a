// Room kept for the job database on the state directory's file system: a
// file of a few MiB made at start and deleted the moment SQLite finds the
// disk full, so the jobs already held can still be finished, polled and
// downloaded. While it is gone (or the free space is under the minimum) the
// server takes no new uploads; the housekeeper makes it again once there is
// room.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace brax::server {

// Bytes an unprivileged writer could still allocate on the file system of
// `path`; nothing when it cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

class DiskReserve {
 public:
  // The reserve is `file`, `bytes` long; new work needs `min_free` bytes
  // free besides it. Nothing is made until restore().
  DiskReserve(std::filesystem::path file, std::uint64_t bytes,
              std::uint64_t min_free);

  // Makes the file when it is missing and the file system has room for it
  // and the minimum; true when the reserve is held afterwards. Called at
  // start and by the housekeeper, one thread at a time.
  bool restore();

  // Deletes the file; true when it was held (so a retry may now succeed).
  bool release();

  // Whether `bytes` more may be accepted: the reserve is held and the file
  // system keeps the minimum free after them.
  bool room_for(std::uint64_t bytes) const;

  const std::filesystem::path& file() const { return file_; }
  std::uint64_t min_free() const { return min_free_; }

 private:
  const std::filesystem::path file_;
  const std::uint64_t bytes_;
  const std::uint64_t min_free_;
  std::atomic<bool> held_{false};
};

}  // namespace brax::server
