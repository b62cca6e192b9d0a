// Warm builds: a cache directory per client identity, package and target that
// keeps cargo's target directory (and the source times that keep it valid)
// from one job to the next, so an unchanged project's second build compiles
// nothing and a changed one only what changed. Entries are evicted least
// recently used first once they hold more than the size limit. A job only
// ever gets the entry of its own key, so no build sees another identity's.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brax::server {

struct CacheKey {
  std::string identity;  // the client the job came from
  std::string package;   // the package name it was submitted with
  std::string target;    // the server's target triple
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

  // The entry's root; the three below live in it.
  const std::filesystem::path& directory() const { return directory_; }
  // cargo's target directory (CARGO_TARGET_DIR).
  std::filesystem::path target_directory() const {
    return directory_ / "target";
  }
  // A cargo home of the entry's own (CARGO_HOME), so that not even cargo's
  // bookkeeping is shared between identities.
  std::filesystem::path cargo_home() const { return directory_ / "home"; }
  // The source times of the previous build (see source_times.h).
  std::filesystem::path source_record() const { return directory_ / "sources"; }
  // False for a throw-away entry: it starts empty.
  bool warm() const { return !throw_away_; }
  // Empties the entry's target directory and source record, e.g. when the
  // source times could not be restored: this build starts cold.
  void clear();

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
  // Entries live below `directory` (made when missing; a previous run's
  // entries are kept, their last use taken from their files' times).
  // `max_bytes` of 0 turns caching off: every lease is throw-away.
  BuildCache(std::filesystem::path directory, std::uint64_t max_bytes);
  BuildCache(const BuildCache&) = delete;
  BuildCache& operator=(const BuildCache&) = delete;

  // The entry of `key` with its directories made, or a throw-away entry
  // named after `job_id` when that entry is held by another lease. Fatal
  // stop when the directories cannot be made.
  std::unique_ptr<CacheLease> acquire(const CacheKey& key,
                                      const std::string& job_id);

  // Bytes the kept entries took when last measured.
  std::uint64_t size() const;
  // Whether the entry of `key` is kept.
  bool holds(const CacheKey& key) const;

 private:
  friend class CacheLease;
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint64_t last_use = 0;  // order of use; larger is more recent
    bool in_use = false;
  };

  // Measures the released entry and evicts beyond the limit.
  void release(const std::string& name);
  // Removes entries, least recently used first, that are not in use until
  // the rest fit; the caller holds mutex_ and removes the returned
  // directories after letting go of it.
  std::vector<std::filesystem::path> evict_locked();
  // Takes a directory out of the entries' namespace at once.
  std::filesystem::path retire(const std::filesystem::path& directory);

  const std::filesystem::path directory_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t uses_ = 0;
  std::uint64_t retired_ = 0;
};

// The entry name of `key`: a digest, so no name or triple sent by a client
// ever becomes a path.
std::string cache_entry_name(const CacheKey& key);

}  // namespace brax::server
