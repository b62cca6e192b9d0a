// The crate store: every crate the server has fetched, unpacked once and kept
// by the SHA-256 of its .crate under <state>/crates/sources/<sha256>/, shared
// by all clients. An entry is only ever made from bytes whose SHA-256 matched
// the name it goes under, so a lock's checksum finds exactly the crate it
// names whoever asked first. Builds never see the store: a job's seal
// hard-links the entries its lock names, read-only. Once the entries take
// more than the size limit (the larger of their files' apparent and
// allocated sizes), the least recently used ones that no running job holds
// are removed. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "server/crates/crate_archive.h"
#include "server/mutex.h"

namespace brax::server {

class CrateStore {
 public:
  // Opens (creating) the store in `directory`, reading the entries an
  // earlier start left and removing unfinished ones. Fatal stop when the
  // directory cannot be made.
  CrateStore(std::filesystem::path directory, std::uint64_t max_size,
             UnpackLimits limits = {});
  CrateStore(const CrateStore&) = delete;
  CrateStore& operator=(const CrateStore&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // Where the entry for `checksum` is (or would be).
  std::filesystem::path entry_path(const std::string& checksum) const;

  // Holds the entry for `checksum` (it is not evicted until released) and
  // counts it as used; false when the store has none.
  bool acquire(const std::string& checksum);
  void release(const std::string& checksum);

  // Checks that `crate` hashes to `checksum`, unpacks it (its paths below
  // NAME-VERSION/) with the .cargo-checksum.json a directory source needs,
  // and adds it, held as by acquire(). Fails (one line) when the hash
  // differs or the archive is refused; nothing is stored then.
  Outcome add(const std::string& name, const std::string& version,
              const std::string& checksum, const Bytes& crate);

  // Apparent size of all entries, bytes.
  std::uint64_t size() const;

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t last_used = 0;  // nanoseconds since the epoch
    int holds = 0;
  };
  // Takes the entries to evict out of the map and out of sources/, with the
  // mutex held; returns where they went, for removal without it.
  std::vector<std::string> evict_locked() REQUIRES(mutex_);

  const std::filesystem::path directory_;
  const std::uint64_t max_size_;
  const UnpackLimits limits_;
  mutable Mutex mutex_;  // guards entries_ and total_
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t total_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brax::server
