/*
 * Keeps unpacked crates on disk as sources/CHECKSUM, with an in-memory entry for each giving its
 * size, holds and last use. add checks and unpacks a download in incoming/, then renames it into
 * sources/; acquire and release count holds; evict_locked moves out the least recently used
 * entries without a hold while the total is above max_size_. The map and total_ change under
 * mutex_ once jobs run, while hashing, unpacking, measuring and removing trees stay outside it.
 * The constructor rebuilds the map from the directories it finds.
 */
#include "server/crates/crate_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/disk_usage.h"
#include "server/digest/sha256.h"
#include "server/start_up.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// The system clock, since these values are compared with modification times read back after a
// restart.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_checksum_name(const std::string& name) {
  return name.size() == 64 &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// O_TRUNC and O_NOFOLLOW matter because the crate is unpacked first: a .cargo-checksum.json it
// brought is overwritten, and a symbolic link of that name fails the open.
bool write_text(int directory_fd, const char* name, const std::string& text) {
  const FileDescriptor file(
      ::openat(directory_fd, name,
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  return file.get() >= 0 && ::write(file.get(), text.data(), text.size()) ==
                                static_cast<ssize_t>(text.size());
}

}  // namespace

CrateStore::CrateStore(fs::path directory, std::uint64_t max_size,
                       UnpackLimits limits)
    : directory_(std::move(directory)), max_size_(max_size), limits_(limits) {
  for (const char* part : {"sources", "incoming"})
    make_directories_at_start(directory_ / part);
  std::error_code error;
  // Builds read the entries through a read-only bind; the server alone
  // writes here.
  ::chmod(directory_.c_str(), 0755);
  ::chmod((directory_ / "sources").c_str(), 0755);
  ::chmod((directory_ / "incoming").c_str(), 0700);
  for (const auto& entry :
       fs::directory_iterator(directory_ / "incoming", error))
    remove_tree(entry.path());
  for (const auto& entry :
       fs::directory_iterator(directory_ / "sources", error)) {
    const std::string name = entry.path().filename().string();
    struct stat status;
    if (!is_checksum_name(name) ||
        ::lstat(entry.path().c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
      remove_tree(entry.path());
      continue;
    }
    Entry kept;
    kept.size = disk_usage(entry.path());
    kept.last_used =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
        status.st_mtim.tv_nsec;
    // The total may exceed max_size_ here, say after the limit was lowered; the next add or
    // release evicts.
    total_ += kept.size;
    entries_.emplace(name, kept);
  }
}

fs::path CrateStore::entry_path(const std::string& checksum) const {
  return directory_ / "sources" / checksum;
}

bool CrateStore::acquire(const std::string& checksum) {
  {
    MutexLock lock(mutex_);
    const auto found = entries_.find(checksum);
    if (found == entries_.end()) return false;
    // The hold also keeps the directory in its place for the utimensat below, which runs without
    // the mutex.
    ++found->second.holds;
    found->second.last_used = now_ns();
  }
  // The time of last use outlives a restart as the entry's modification
  // time.
  ::utimensat(AT_FDCWD, entry_path(checksum).c_str(), nullptr,
              AT_SYMLINK_NOFOLLOW);
  return true;
}

void CrateStore::release(const std::string& checksum) {
  std::vector<std::string> evicted;
  {
    MutexLock lock(mutex_);
    const auto found = entries_.find(checksum);
    if (found != entries_.end() && found->second.holds > 0)
      --found->second.holds;
    // Tried on each release, since an add made while the other entries were held may have left the
    // total above the limit.
    evicted = evict_locked();
  }
  for (const std::string& gone : evicted) remove_tree(gone);
}

Outcome CrateStore::add(const std::string& name, const std::string& version,
                        const std::string& checksum, const Bytes& crate) {
  // A failed hash yields text that is no digest, so it ends as a mismatch.
  const std::string actual =
      sha256_hex(crate).value_or("(none: SHA-256 failed)");
  if (actual != checksum)
    return Outcome::failure("checksum mismatch: the download's SHA-256 is " +
                            actual + ", Cargo.lock says " + checksum);
  std::string pattern = (directory_ / "incoming" / "XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Outcome::failure("cannot make a directory in the crate store: " +
                            describe_os_error(errno));
  const fs::path incoming = pattern;
  const FileDescriptor top(::open(
      incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) {
    // Saved at once because remove_tree may change errno.
    const int cause = errno;
    remove_tree(incoming);
    return Outcome::failure("cannot open " + incoming.string() + ": " +
                            describe_os_error(cause));
  }
  std::uint64_t size = 0;
  const Outcome unpacked =
      unpack_crate(crate, name + "-" + version, top.get(), limits_, &size);
  // cargo expects this file in each crate of a directory source: "package" is compared with
  // Cargo.lock, and the empty "files" names no single files to check. The checksum needs no
  // escaping, having just matched a hex digest.
  const std::string checksum_file =
      "{\"package\":\"" + checksum + "\",\"files\":{}}";
  if (!unpacked.ok() ||
      !write_text(top.get(), ".cargo-checksum.json", checksum_file)) {
    const int cause = errno;
    remove_tree(incoming);
    return Outcome::failure(
        "the .crate is refused: " +
        (unpacked.ok() ? describe_os_error(cause) : unpacked.reason()));
  }
  ::fchmod(top.get(), 0755);
  // Measured as a restart measures it, so the total stays the same across.
  size = disk_usage(incoming);
  const fs::path entry = entry_path(checksum);
  std::vector<std::string> evicted;
  int rename_error = 0;
  {
    MutexLock lock(mutex_);
    // `added` is false when another job stored the same checksum meanwhile; then this copy is
    // dropped and the existing entry just gains a hold.
    auto [found, added] = entries_.try_emplace(checksum);
    // Renames (here and in eviction) are the one file-system call made
    // under the mutex: a single metadata change on the store's own file
    // system that keeps the map and the disk in step, so an entry in the
    // map always exists under its name.
    if (added && ::rename(incoming.c_str(), entry.c_str()) != 0) {
      rename_error = errno;
      entries_.erase(found);
    } else {
      if (added) {
        found->second.size = size;
        total_ += size;
      }
      // Taken before evict_locked runs, so the new entry cannot be evicted by its own arrival,
      // even when it alone is above max_size_.
      ++found->second.holds;
      found->second.last_used = now_ns();
      evicted = evict_locked();
    }
  }
  remove_tree(incoming);  // left when another job stored it first
  for (const std::string& gone : evicted) remove_tree(gone);
  if (rename_error != 0)
    return Outcome::failure("cannot add to the crate store: " +
                            describe_os_error(rename_error));
  return Outcome::success();
}

// The caller must hold mutex_ and remove the returned directories after releasing it. With
// max_size_ 100 and entries of 60 (held), 30 (oldest) and 40, the total 130 drops to 100 by
// evicting the 30, and the loop stops, since 100 is not above the limit.
std::vector<std::string> CrateStore::evict_locked() {
  std::vector<std::string> evicted;
  while (total_ > max_size_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.holds == 0 &&
          (oldest == entries_.end() ||
           it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest == entries_.end()) break;  // all held: over until released
    // now_ns() in the name below keeps it distinct should the same checksum be evicted again
    // before the first directory is removed.
    total_ -= oldest->second.size;
    // Out of sources/ at once; removed after the mutex is released.
    const fs::path away =
        directory_ / "incoming" /
        ("evicted-" + oldest->first + "-" + std::to_string(now_ns()));
    if (::rename(entry_path(oldest->first).c_str(), away.c_str()) == 0)
      evicted.push_back(away.string());
    entries_.erase(oldest);
  }
  return evicted;
}

std::uint64_t CrateStore::size() const {
  MutexLock lock(mutex_);
  return total_;
}

}  // namespace brax::server
