// Warm builds: a cache directory per client identity, project and target
// that keeps cargo's target directory (and the source times that keep it
// valid) from one job to the next, so an unchanged project's second build
// compiles nothing and a changed one only what changed. Nothing else
// persists: no cargo home, no settings, so what a build leaves in its entry
// can only change that identity's own compiled outputs. Once the entries
// hold more than the size limit (each counted at the larger of its files'
// apparent and allocated sizes), the identity whose entries hold the most
// loses its least recently used one first, so no identity can flush
// another's warm entries by filling the cache. A job
// only ever gets the entry of its own key, and entry names are a keyed hash
// with a secret of the server's, so nobody can work out another identity's
// entry. The entry's own directory is the server's; only target/ below it is
// the build's, and the server reaches into it only with beneath.h.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/mutex.h"
#include "server/outcome.h"

namespace brax::server {

struct CacheKey {
  std::string identity;  // the client the job came from
  std::string package;   // the package name it was submitted with
  std::string target;    // the server's target triple
  // What tells the project apart from another of the same name
  // (project_fingerprint in cached_build.h).
  std::string project = "";
};

class BuildCache;

// One job's use of an entry, released when the lease goes. A lease on a
// throw-away entry (when the key's entry is in use, or the cache is off)
// has the same directories, removed at release.
class CacheLease {
 public:
  ~CacheLease();
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;

  // The entry's root, the server's; the two below live in it.
  const std::filesystem::path& directory() const { return directory_; }
  // cargo's target directory, the build's to write.
  std::filesystem::path target_directory() const {
    return directory_ / "target";
  }
  // The source times of the previous build (see source_times.h), the
  // server's.
  std::filesystem::path source_record() const { return directory_ / "sources"; }
  // False for a throw-away entry: it starts empty.
  bool warm() const { return !throw_away_; }
  // Empties the entry's target directory and source record, e.g. when the
  // source times could not be restored: this build starts cold. A failure
  // (the tree cannot be removed or made again) fails the job.
  Outcome clear();

 private:
  friend class BuildCache;
  CacheLease(BuildCache* cache, std::string name,
             std::filesystem::path directory, bool throw_away);

  BuildCache* cache_;
  std::string name_;
  std::filesystem::path directory_;
  bool throw_away_;
};

class BuildCache {
 public:
  // Entries live below `directory` (made when missing, mode 0700; a previous
  // run's entries are kept, their last use taken from their files' times),
  // beside the secret that names them (made at first use). `max_bytes` of 0
  // turns caching off: every lease is throw-away. Fatal stop when the
  // directory or the secret cannot be made or read.
  BuildCache(std::filesystem::path directory, std::uint64_t max_bytes);
  BuildCache(const BuildCache&) = delete;
  BuildCache& operator=(const BuildCache&) = delete;

  // The entry of `key` with its directories made, or a throw-away entry
  // named after `job_id` when that entry is held by another lease. Nothing,
  // with the reason in `reason`, when the entry cannot be named or its
  // directories cannot be made (build_in_cache fails the job with it).
  std::unique_ptr<CacheLease> acquire(const CacheKey& key,
                                      const std::string& job_id,
                                      std::string* reason);

  // Bytes the kept entries took when last measured.
  std::uint64_t size() const;
  // Whether the entry of `key` is kept.
  bool holds(const CacheKey& key) const;
  // The entry name of `key` under this cache's secret (nothing should the
  // digest fail).
  std::optional<std::string> entry_name(const CacheKey& key) const;

 private:
  friend class CacheLease;
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint64_t last_use = 0;  // order of use; larger is more recent
    bool in_use = false;
    // Whose entry it is: a keyed digest of the identity, kept in the
    // entry's own directory; an entry without one is its own holder.
    std::string holder;
  };

  // Measures the released entry and evicts beyond the limit.
  void release(const std::string& name);
  // Removes entries that are not in use until the rest fit, each time the
  // least recently used one of the holder whose entries take the most; the
  // caller holds mutex_ and removes the returned directories after letting
  // go of it.
  std::vector<std::filesystem::path> evict_locked() REQUIRES(mutex_);
  // Takes a directory out of the entries' namespace at once.
  std::filesystem::path retire(const std::filesystem::path& directory)
      REQUIRES(mutex_);

  const std::filesystem::path directory_;
  const std::uint64_t max_bytes_;
  std::string secret_;
  mutable Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t uses_ GUARDED_BY(mutex_) = 0;
  std::uint64_t retired_ GUARDED_BY(mutex_) = 0;
};

// The entry name of `key`: HMAC-SHA256 under `secret`, so no name or triple
// sent by a client ever becomes a path, and nobody without the secret can
// tell which entry is whose. Nothing should the digest fail.
std::optional<std::string> cache_entry_name(const CacheKey& key,
                                            const std::string& secret);

}  // namespace brax::server
