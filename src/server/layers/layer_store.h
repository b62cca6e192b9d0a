// The shared dependency layers: compiled registry crates, one directory per
// key under <state>/layers, written only by the server and never again once
// published. A layer is made by a builder the caller gives (a sandboxed
// build of a stub project, shared_layer.h) into a work directory; the
// server then copies what it left, minus the named packages' own records,
// into a directory of its own and renames it into place, so no file a build
// wrote, nor any inode a build user could still reach, is ever handed on.
// One build per key at a time: a second job with the same key waits for the
// first. Past the size limit, the least recently used layer that no job
// holds goes. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/mutex.h"
#include "server/outcome.h"

namespace brax::server {

class LayerStore;

// A job's hold on a published layer: it is not evicted while this lives.
class LayerLease {
 public:
  LayerLease(LayerStore* store, std::string key, std::filesystem::path tree)
      : store_(store), key_(std::move(key)), tree_(std::move(tree)) {}
  ~LayerLease();
  LayerLease(const LayerLease&) = delete;
  LayerLease& operator=(const LayerLease&) = delete;

  const std::string& key() const { return key_; }
  // The layer's target directory, the server's; read only with beneath.h.
  const std::filesystem::path& tree() const { return tree_; }

 private:
  LayerStore* store_;
  std::string key_;
  std::filesystem::path tree_;
};

// Where a layer build writes: `job_directory` and `cache_entry` as a
// JobBuild names them (both fresh, the server's), the compiled tree left
// at cache_entry/target.
struct LayerWork {
  std::filesystem::path job_directory;
  std::filesystem::path cache_entry;
};

// Builds a layer into `work`; success or why not.
using LayerBuilder = std::function<Outcome(const LayerWork& work)>;

struct LayerUse {
  std::unique_ptr<LayerLease> lease;  // nothing: no layer for this job
  bool built = false;                 // this call built it
  double waited_seconds = 0;          // for another job's build of it
  double build_seconds = 0;
  std::string failure;  // why there is none, when there is none
};

struct LayerCounts {
  std::uint64_t hits = 0;  // jobs that found their layer published
  std::uint64_t misses = 0;
  std::uint64_t builds = 0;  // layers built, succeeded or not
  std::uint64_t failed_builds = 0;
  double build_seconds = 0;
  std::uint64_t bytes = 0;  // what the published layers take
  std::uint64_t limit = 0;
  std::size_t layers = 0;
};

class LayerStore {
 public:
  // Layers live in `directory` (made, mode 0700); a previous start's
  // published layers are kept, its unfinished work removed. A `max_bytes`
  // of 0 turns layers off. Fatal stop when the directory cannot be made.
  LayerStore(std::filesystem::path directory, std::uint64_t max_bytes);
  LayerStore(const LayerStore&) = delete;
  LayerStore& operator=(const LayerStore&) = delete;

  bool enabled() const { return max_bytes_ > 0; }

  // The published layer of `key` (hex), or, when there is none, the one
  // `build` makes in a work directory named `work_name`, published with
  // every path below the tree for which `leave_out` is true left out.
  // Waits while another caller builds the same key (giving up once `stop`
  // is set). A key whose build failed since this start is not built again.
  LayerUse acquire(const std::string& key, const std::string& work_name,
                   const LayerBuilder& build,
                   const std::function<bool(const std::string&)>& leave_out,
                   const std::atomic<bool>& stop);

  LayerCounts counts() const;

 private:
  friend class LayerLease;
  struct Layer {
    std::uint64_t bytes = 0;
    std::uint64_t last_use = 0;
    int users = 0;
  };

  void release(const std::string& key);
  Outcome publish(const std::string& key, const LayerWork& work,
                  const std::function<bool(const std::string&)>& leave_out,
                  std::uint64_t* bytes);
  // The layers to remove to fit the limit, taken out of layers_.
  std::vector<std::string> evict_locked() REQUIRES(mutex_);
  void remove_layers(const std::vector<std::string>& keys);

  const std::filesystem::path directory_;
  const std::uint64_t max_bytes_;
  mutable Mutex mutex_;  // guards everything below
  ConditionVariable built_;
  std::map<std::string, Layer> layers_ GUARDED_BY(mutex_);
  std::set<std::string> building_ GUARDED_BY(mutex_);
  std::set<std::string> failed_ GUARDED_BY(mutex_);
  std::uint64_t uses_ GUARDED_BY(mutex_) = 0;
  LayerCounts counts_ GUARDED_BY(mutex_);
};

}  // namespace brax::server
