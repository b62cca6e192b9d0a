#include "server/cache/build_cache.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/digest/sha256.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/disk_usage.h"
#include "server/start_up.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEntryNameLength = 32;  // hex digits: 128 bits
constexpr const char* kThrowAwayPrefix = "job-";
constexpr const char* kRetiredPrefix = "retired-";
// The secret of the entry names, beside them.
constexpr const char* kSecretName = "key";
// In each entry's directory: the digest of the identity it belongs to.
constexpr const char* kHolderName = "holder";
constexpr std::size_t kHolderLength = 32;  // hex digits
constexpr std::size_t kSecretLength = 32;

// Removes an entry's tree; its target directory is the build's, so never
// through a link.
bool remove_entry_tree(const fs::path& directory) {
  return remove_tree(directory.string());
}

// The secret in `file`, made (random, mode 0600) when missing.
std::string load_secret(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    unsigned char random[kSecretLength];
    if (RAND_bytes(random, sizeof random) != 1)
      fatal_stop(kUnexpectedFailure, "RAND_bytes failed");
    const fs::path temporary = fs::path(file) += ".new";
    FileDescriptor out(
        ::open(temporary.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 ||
        ::write(out.get(), random, sizeof random) !=
            static_cast<ssize_t>(sizeof random) ||
        ::fsync(out.get()) != 0 || ::rename(temporary.c_str(), file.c_str()))
      fatal_stop_errno("Failed to write " + file.string(), errno);
    fd.reset(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  Bytes secret;
  if (fd.get() < 0 || read_to_end(fd.get(), secret) != 0 ||
      secret.size() != kSecretLength)
    fatal_stop("Failed to read the cache's secret " + file.string(),
               "remove it to make a new one (the cache starts cold)");
  return std::string(secret.begin(), secret.end());
}

bool is_entry_name(const std::string& name) {
  return name.size() == kEntryNameLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// When the entry was last used, for the order of eviction after a restart:
// each release touches the entry's directory.
fs::file_time_type last_use_on_disk(const fs::path& entry) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(entry, error);
  return error ? fs::file_time_type::min() : time;
}

// The holder recorded in `entry`, or "" when there is none to read.
std::string read_holder(const fs::path& entry) {
  FileDescriptor fd(
      ::open((entry / kHolderName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Bytes text;
  if (fd.get() < 0 || read_to_end(fd.get(), text) != 0 ||
      text.size() != kHolderLength)
    return "";
  return std::string(text.begin(), text.end());
}

// Records `holder` in `entry` when it is not there yet; a failure only
// leaves the entry its own holder after a restart.
void write_holder(const fs::path& entry, const std::string& holder) {
  if (read_holder(entry) == holder) return;
  FileDescriptor fd(
      ::open((entry / kHolderName).c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 || ::write(fd.get(), holder.data(), holder.size()) !=
                          static_cast<ssize_t>(holder.size()))
    ::unlink((entry / kHolderName).c_str());
}

}  // namespace

std::optional<std::string> cache_entry_name(const CacheKey& key,
                                            const std::string& secret) {
  // Each part with its length before it, so no two keys run together.
  std::string text;
  for (const std::string* part :
       {&key.identity, &key.package, &key.target, &key.project})
    text += std::to_string(part->size()) + ":" + *part;
  std::optional<std::string> name = hmac_sha256_hex(secret, text);
  if (name) name->resize(kEntryNameLength);
  return name;
}

CacheLease::CacheLease(BuildCache* cache, std::string name, fs::path directory,
                       bool throw_away)
    : cache_(cache),
      name_(std::move(name)),
      directory_(std::move(directory)),
      throw_away_(throw_away) {}

CacheLease::~CacheLease() {
  if (throw_away_)
    remove_entry_tree(directory_);
  else
    cache_->release(name_);
}

Outcome CacheLease::clear() {
  if (!remove_entry_tree(target_directory()))
    return Outcome::failure("cannot empty " + target_directory().string() +
                            ": " + describe_os_error(errno));
  std::error_code error;
  fs::remove(source_record(), error);
  if (error) return Outcome::of(error, "remove " + source_record().string());
  fs::create_directories(target_directory(), error);
  return Outcome::of(error, "create " + target_directory().string());
}

BuildCache::BuildCache(fs::path directory, std::uint64_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {
  make_directories_at_start(directory_);
  if (::chmod(directory_.c_str(), 0700) != 0)
    fatal_stop_errno("Failed to make " + directory_.string() + " private",
                     errno);
  secret_ = load_secret(directory_ / kSecretName);
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code error;
  for (fs::directory_iterator list(directory_, error), end;
       !error && list != end; list.increment(error)) {
    const std::string name = list->path().filename().string();
    if (name == kSecretName) continue;
    if (max_bytes_ > 0 && is_entry_name(name) && list->is_directory() &&
        !list->is_symlink()) {
      found.emplace_back(last_use_on_disk(list->path()), name);
      Entry& entry = entries_[name];
      entry.bytes = disk_usage(list->path());
      entry.holder = read_holder(list->path());
    } else {
      // A throw-away or retired entry left by a stopped server, or an
      // entry kept while caching was on.
      remove_entry_tree(list->path());
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [time, name] : found) entries_[name].last_use = ++uses_;
  std::vector<fs::path> evicted;
  {
    MutexLock lock(mutex_);
    evicted = evict_locked();
  }
  for (const fs::path& path : evicted)
    if (!path.empty()) remove_entry_tree(path);
}

std::unique_ptr<CacheLease> BuildCache::acquire(const CacheKey& key,
                                                const std::string& job_id,
                                                std::string* reason) {
  const std::optional<std::string> name = entry_name(key);
  if (!name) {
    *reason = "cannot name the cache entry: HMAC-SHA256 failed";
    return nullptr;
  }
  // Keyed apart from the entry names, so a holder names no entry.
  std::optional<std::string> holder =
      hmac_sha256_hex(secret_, "holder:" + key.identity);
  if (!holder) {
    *reason = "cannot name the cache entry's holder: HMAC-SHA256 failed";
    return nullptr;
  }
  holder->resize(kHolderLength);
  bool throw_away = max_bytes_ == 0;
  if (!throw_away) {
    MutexLock lock(mutex_);
    Entry& entry = entries_[*name];
    throw_away = entry.in_use;
    if (!throw_away) {
      entry.in_use = true;
      entry.last_use = ++uses_;
      entry.holder = *holder;
    }
  }
  const fs::path directory =
      directory_ / (throw_away ? kThrowAwayPrefix + job_id : *name);
  std::unique_ptr<CacheLease> lease(
      new CacheLease(this, *name, directory, throw_away));
  // A full disk, say: the job fails, the server goes on (the lease, gone,
  // gives the entry back).
  std::error_code error;
  fs::create_directories(lease->target_directory(), error);
  if (error) {
    *reason = Outcome::of(error, "create " + lease->target_directory().string())
                  .reason();
    return nullptr;
  }
  // Entries of an earlier version kept a cargo home; a build's settings
  // never persist.
  remove_entry_tree(lease->directory() / "home");
  if (!throw_away) write_holder(lease->directory(), *holder);
  return lease;
}

void BuildCache::release(const std::string& name) {
  const fs::path entry_directory = directory_ / name;
  const std::uint64_t bytes = disk_usage(entry_directory);
  // The entry's own time is its last use after a restart.
  ::utimensat(AT_FDCWD, entry_directory.c_str(), nullptr, 0);
  std::vector<fs::path> evicted;
  {
    MutexLock lock(mutex_);
    Entry& entry = entries_[name];
    entry.bytes = bytes;
    entry.in_use = false;
    evicted = evict_locked();
  }
  for (const fs::path& path : evicted)
    if (!path.empty()) remove_entry_tree(path);
}

std::vector<fs::path> BuildCache::evict_locked() {
  std::uint64_t total = 0;
  for (const auto& [name, entry] : entries_) total += entry.bytes;
  std::vector<fs::path> evicted;
  while (total > max_bytes_) {
    // What each holder's entries take, those in use included: a build
    // running cannot shelter an identity's other entries.
    std::map<std::string, std::uint64_t> held;
    for (const auto& [name, entry] : entries_)
      held[entry.holder.empty() ? name : entry.holder] += entry.bytes;
    const auto holder_of = [&](const auto& it) {
      return held[it->second.holder.empty() ? it->first : it->second.holder];
    };
    auto chosen = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.in_use) continue;
      if (chosen == entries_.end() || holder_of(it) > holder_of(chosen) ||
          (holder_of(it) == holder_of(chosen) &&
           it->second.last_use < chosen->second.last_use))
        chosen = it;
    }
    if (chosen == entries_.end()) break;  // the rest are in use
    total -= chosen->second.bytes;
    evicted.push_back(retire(directory_ / chosen->first));
    entries_.erase(chosen);
  }
  return evicted;
}

fs::path BuildCache::retire(const fs::path& directory) {
  const fs::path retired =
      directory_ / (kRetiredPrefix + std::to_string(++retired_));
  std::error_code error;
  fs::rename(directory, retired, error);
  // Not renamed: removed in place, still before the entry can be made anew.
  if (error) {
    remove_entry_tree(directory);
    return {};
  }
  return retired;
}

std::uint64_t BuildCache::size() const {
  MutexLock lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [name, entry] : entries_) total += entry.bytes;
  return total;
}

bool BuildCache::holds(const CacheKey& key) const {
  const std::optional<std::string> name = entry_name(key);
  MutexLock lock(mutex_);
  return name && entries_.contains(*name);
}

std::optional<std::string> BuildCache::entry_name(const CacheKey& key) const {
  return cache_entry_name(key, secret_);
}

}  // namespace brax::server
