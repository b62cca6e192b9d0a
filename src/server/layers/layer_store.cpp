/*
 * Serves compiled dependency layers by key, with the index in memory and each tree in a directory
 * named after its key. A call to acquire() finds the layer, learns that its build failed before,
 * or claims the key in building_ and builds it with the mutex released, then locks again to record
 * the result and wake the waiters. Each lease counts as one user of its layer and calls release()
 * when destroyed, so the store must outlive its leases. Eviction renames trees under the lock, but
 * the slow deletion happens after it is dropped.
 */
#include "server/layers/layer_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/layers/tree_copy.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/disk_usage.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Below the store: the builds' work, each named after its job, and layers
// on their way in or out.
constexpr const char* kWork = "work";
constexpr const char* kEntries = "entries";
constexpr const char* kPublishing = "publishing-";
constexpr const char* kRetired = "retired-";
constexpr std::size_t kKeyLength = 64;

// Exactly 64 lowercase hex digits, so work, entries and the publishing- and retired- names can
// never be taken for a layer.
bool is_key(const std::string& name) {
  return name.size() == kKeyLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Fails when the path already exists, as mkdir does, so success means a new, empty directory;
// callers remove leftovers first.
Outcome make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0)
    return Outcome::failure("cannot make " + path.string() + ": " +
                            describe_os_error(errno));
  return Outcome::success();
}

}  // namespace

LayerLease::~LayerLease() { store_->release(key_); }

LayerStore::LayerStore(fs::path directory, std::uint64_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {
  std::error_code error;
  fs::create_directories(directory_, error);
  if (error || ::chmod(directory_.c_str(), 0700) != 0)
    fatal_stop("Failed to make the layer store " + directory_.string(),
               error ? error.message() : describe_os_error(errno));
  // Layers were published whole; anything else is a build or a removal
  // that a stop cut short.
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (const auto& entry : fs::directory_iterator(directory_, error)) {
    const std::string name = entry.path().filename().string();
    if (is_key(name) && max_bytes_ > 0) {
      found.emplace_back(fs::last_write_time(entry.path(), error), name);
      continue;
    }
    remove_tree(entry.path().string());
  }
  // The oldest directory gets the lowest use number and so is the first to go; equal times fall
  // back to key order. Nothing is evicted here even above the limit: that waits for the next
  // successful build or release.
  std::sort(found.begin(), found.end());
  MutexLock lock(mutex_);
  for (const auto& [time, key] : found)
    layers_[key] = {disk_usage(directory_ / key), ++uses_, 0};
  for (const char* work : {kWork, kEntries})
    if (const Outcome made = make_directory(directory_ / work); !made.ok())
      fatal_stop("Failed to prepare the layer store", made.reason());
}

LayerUse LayerStore::acquire(
    const std::string& key, const std::string& work_name,
    const LayerBuilder& build,
    const std::function<bool(const std::string&)>& leave_out,
    const std::atomic<bool>& stop) {
  LayerUse use;
  const auto began = SteadyClock::now();
  MutexLock lock(mutex_);
  // Each pass looks everything up again, because the state can change while the wait has the mutex
  // released: the layer may be published, failed, or already evicted, in which case this caller
  // becomes the builder.
  for (bool waited = false;; waited = true) {
    if (const auto found = layers_.find(key); found != layers_.end()) {
      // Counted before the lock is dropped, so evict_locked() cannot pick this layer before the
      // lease exists.
      ++found->second.users;
      found->second.last_use = ++uses_;
      ++counts_.hits;
      if (waited) use.waited_seconds = seconds_since(began);
      use.lease =
          std::make_unique<LayerLease>(this, key, directory_ / key / "target");
      return use;
    }
    if (failed_.contains(key)) {
      ++counts_.misses;
      use.failure = "its build failed earlier";
      return use;
    }
    if (!building_.contains(key)) break;
    if (stop) {
      use.failure = "the job was stopped while it waited for the layer";
      return use;
    }
    // Setting stop does not notify built_, so the wait ends after a second at the latest to check
    // it again.
    built_.wait_for(lock, std::chrono::seconds(1));
  }
  // The claim must be in place before the unlock: it makes other callers with this key wait, while
  // other keys go on.
  building_.insert(key);
  ++counts_.misses;
  lock.unlock();

  const auto started = SteadyClock::now();
  const LayerWork work{directory_ / kWork / work_name,
                       directory_ / kEntries / work_name};
  Outcome built = Outcome::success();
  for (const fs::path& directory : {work.job_directory, work.cache_entry}) {
    remove_tree(directory.string());
    if (built.ok()) built = make_directory(directory);
  }
  if (built.ok()) built = build(work);
  std::uint64_t bytes = 0;
  if (built.ok()) built = publish(key, work, leave_out, &bytes);
  for (const fs::path& directory : {work.job_directory, work.cache_entry})
    remove_tree(directory.string());
  use.build_seconds = seconds_since(started);

  std::vector<std::string> evicted;
  lock.lock();
  building_.erase(key);
  ++counts_.builds;
  counts_.build_seconds += use.build_seconds;
  if (built.ok()) {
    // Enters with one user, the lease made below, so the eviction that follows cannot choose it
    // even when it exceeds the limit alone.
    layers_[key] = {bytes, ++uses_, 1};
    evicted = evict_locked();
    use.built = true;
    use.lease =
        std::make_unique<LayerLease>(this, key, directory_ / key / "target");
  } else {
    ++counts_.failed_builds;
    // A build the server stopped may well succeed next time.
    if (!stop) failed_.insert(key);
    use.failure = built.reason();
  }
  lock.unlock();
  built_.notify_all();
  remove_layers(evicted);
  return use;
}

// Runs without the mutex; the caller's claim in building_ keeps a second publisher of the key out.
// The copy is made under a publishing- name, which the constructor removes if a stop cuts it
// short.
Outcome LayerStore::publish(
    const std::string& key, const LayerWork& work,
    const std::function<bool(const std::string&)>& leave_out,
    std::uint64_t* bytes) {
  const FileDescriptor entry = open_directory(work.cache_entry.string());
  const FileDescriptor tree =
      entry.get() < 0
          ? FileDescriptor()
          : open_beneath(entry.get(), "target", O_DIRECTORY | O_RDONLY);
  if (tree.get() < 0)
    return Outcome::failure("the layer build left no target directory");
  const fs::path publishing = directory_ / (kPublishing + key);
  remove_tree(publishing.string());
  for (const fs::path& directory : {publishing, publishing / "target"})
    if (Outcome made = make_directory(directory); !made.ok()) return made;
  const FileDescriptor copy = open_directory((publishing / "target").string());
  Outcome copied = copy.get() < 0
                       ? Outcome::failure("cannot open " + publishing.string())
                       : copy_tree(tree.get(), copy.get(), leave_out);
  // Both names are in directory_, so the tree appears under its key in one step and never half
  // copied.
  if (copied.ok() &&
      ::rename(publishing.c_str(), (directory_ / key).c_str()) != 0)
    copied = Outcome::failure("cannot publish the layer: " +
                              describe_os_error(errno));
  if (!copied.ok()) {
    remove_tree(publishing.string());
    return copied;
  }
  *bytes = disk_usage(directory_ / key);
  return Outcome::success();
}

void LayerStore::release(const std::string& key) {
  std::vector<std::string> evicted;
  {
    MutexLock lock(mutex_);
    if (const auto found = layers_.find(key); found != layers_.end())
      --found->second.users;
    evicted = evict_locked();
  }
  remove_layers(evicted);
}

// With a limit of 200 and three layers of 80 last used at 1 (held), 2 and 3, the total of 240
// drops the one used at 2 and stops at 160.
std::vector<std::string> LayerStore::evict_locked() {
  std::uint64_t total = 0;
  for (const auto& [key, layer] : layers_) total += layer.bytes;
  std::vector<std::string> evicted;
  while (total > max_bytes_) {
    auto oldest = layers_.end();
    for (auto layer = layers_.begin(); layer != layers_.end(); ++layer)
      if (layer->second.users == 0 &&
          (oldest == layers_.end() ||
           layer->second.last_use < oldest->second.last_use))
        oldest = layer;
    // Only held layers are left, so the store stays above its limit until a lease ends and
    // release() tries again.
    if (oldest == layers_.end()) break;
    total -= oldest->second.bytes;
    // Out of the keys' namespace at once, so a new build of the same key
    // can publish while the old tree is still being removed.
    const std::string retired =
        kRetired + oldest->first + "-" + std::to_string(++uses_);
    // The counter in the retired name keeps it unique when a key is retired again before its
    // earlier tree is gone.
    if (::rename((directory_ / oldest->first).c_str(),
                 (directory_ / retired).c_str()) == 0)
      evicted.push_back(retired);
    layers_.erase(oldest);
  }
  return evicted;
}

void LayerStore::remove_layers(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    remove_tree((directory_ / name).string());
}

LayerCounts LayerStore::counts() const {
  MutexLock lock(mutex_);
  LayerCounts counts = counts_;
  counts.bytes = 0;
  for (const auto& [key, layer] : layers_) counts.bytes += layer.bytes;
  counts.limit = max_bytes_;
  counts.layers = layers_.size();
  return counts;
}

}  // namespace brax::server
