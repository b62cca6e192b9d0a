#include "server/jobs/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brax::server {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
  return std::uint64_t{status.f_bavail} * status.f_frsize;
}

DiskReserve::DiskReserve(std::filesystem::path file, std::uint64_t bytes,
                         std::uint64_t min_free)
    : file_(std::move(file)), bytes_(bytes), min_free_(min_free) {}

bool DiskReserve::restore() {
  if (held_) return true;
  const std::optional<std::uint64_t> free = free_bytes(file_.parent_path());
  // A file left by an earlier start counts as held; its blocks are free
  // to the database the moment it goes.
  struct stat existing {};
  const bool present = ::lstat(file_.c_str(), &existing) == 0 &&
                       S_ISREG(existing.st_mode) &&
                       static_cast<std::uint64_t>(existing.st_size) >= bytes_;
  if (!present) {
    if (!free || *free < bytes_ + min_free_) return false;
    const int fd =
        ::open(file_.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Blocks allocated for real: a sparse file would free nothing.
    const int result = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
    ::close(fd);
    if (result != 0) {
      ::unlink(file_.c_str());
      return false;
    }
  }
  held_ = true;
  return true;
}

bool DiskReserve::release() {
  if (!held_.exchange(false)) return false;
  ::unlink(file_.c_str());
  return true;
}

bool DiskReserve::room_for(std::uint64_t bytes) const {
  if (!held_) return false;
  const std::optional<std::uint64_t> free = free_bytes(file_.parent_path());
  if (!free) return true;
  MutexLock lock(mutex_);
  return *free >= min_free_ + claimed_ + bytes;
}

bool DiskReserve::claim(std::uint64_t bytes) {
  for (;;) {
    if (!held_) return false;
    std::uint64_t settles = 0;
    {
      MutexLock lock(mutex_);
      settles = settles_;
    }
    // Read without the lock (a file system call); a settle meanwhile means
    // the bytes it gave back might be counted twice or not at all, so the
    // reading is taken again.
    const std::optional<std::uint64_t> free = free_bytes(file_.parent_path());
    MutexLock lock(mutex_);
    if (settles != settles_) continue;
    if (free && *free < min_free_ + claimed_ + bytes) return false;
    claimed_ += bytes;
    return true;
  }
}

void DiskReserve::settle(std::uint64_t bytes) {
  MutexLock lock(mutex_);
  claimed_ -= std::min(bytes, claimed_);
  ++settles_;
}

}  // namespace brax::server
