// Room kept for the job database on the state directory's file system: a
// file of a few MiB made at start and deleted the moment SQLite finds the
// disk full, so the jobs already held can still be finished, polled and
// downloaded. While it is gone (or the free space is under the minimum) the
// server takes no new uploads; the housekeeper makes it again once there is
// room. It also holds the free space of the uploads being unpacked, so
// uploads arriving together are admitted against the minimum one after the
// other, never all against the same free space.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "server/mutex.h"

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
  // system keeps the minimum free after them and the uploads still being
  // unpacked.
  bool room_for(std::uint64_t bytes) const;

  // As room_for, and when there is room the bytes are held for an upload
  // being unpacked until settle() gives them back (once they are written
  // or removed: either way the file system's own count has them then).
  // Admissions are decided one at a time against the free space read after
  // the last settle, so the bytes held together never pass the minimum.
  bool claim(std::uint64_t bytes);
  void settle(std::uint64_t bytes);

  const std::filesystem::path& file() const { return file_; }
  std::uint64_t min_free() const { return min_free_; }

 private:
  const std::filesystem::path file_;
  const std::uint64_t bytes_;
  const std::uint64_t min_free_;
  std::atomic<bool> held_{false};
  // Guards the fields below; held for no file system call.
  mutable Mutex mutex_;
  std::uint64_t claimed_ GUARDED_BY(mutex_) = 0;  // bytes of uploads unpacking
  // Counts settles: a free-space reading taken before the last one may have
  // missed the bytes it gave back, and is read again.
  std::uint64_t settles_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brax::server
