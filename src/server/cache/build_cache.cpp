#include "server/cache/build_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "server/jobs/job_store.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEntryNameLength = 32;  // hex digits: 128 bits
constexpr const char* kThrowAwayPrefix = "job-";
constexpr const char* kRetiredPrefix = "retired-";

bool is_entry_name(const std::string& name) {
  return name.size() == kEntryNameLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Disk space the files below `directory` take, links not followed.
std::uint64_t disk_usage(const fs::path& directory) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator walk(directory, error), end;
       !error && walk != end; walk.increment(error)) {
    struct stat status;
    if (::lstat(walk->path().c_str(), &status) == 0)
      total += static_cast<std::uint64_t>(status.st_blocks) * 512;
  }
  return total;
}

void make_directories(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error)
    fatal_stop("Failed to create " + directory.string(), error.message());
}

// When the entry was last used, for the order of eviction after a restart:
// each release touches the entry's directory.
fs::file_time_type last_use_on_disk(const fs::path& entry) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(entry, error);
  return error ? fs::file_time_type::min() : time;
}

}  // namespace

std::string cache_entry_name(const CacheKey& key) {
  // Each part with its length before it, so no two keys run together.
  std::string text;
  for (const std::string* part : {&key.identity, &key.package, &key.target})
    text += std::to_string(part->size()) + ":" + *part;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1)
    fatal_stop(kUnexpectedFailure, "EVP_Digest(sha256)");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; name.size() < kEntryNameLength && i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xF];
  }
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
    remove_directory(directory_);
  else
    cache_->release(name_);
}

void CacheLease::clear() {
  remove_directory(target_directory());
  std::error_code ignored;
  fs::remove(source_record(), ignored);
  make_directories(target_directory());
}

BuildCache::BuildCache(fs::path directory, std::uint64_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {
  make_directories(directory_);
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code error;
  for (fs::directory_iterator list(directory_, error), end;
       !error && list != end; list.increment(error)) {
    const std::string name = list->path().filename().string();
    if (max_bytes_ > 0 && is_entry_name(name) && list->is_directory()) {
      found.emplace_back(last_use_on_disk(list->path()), name);
      entries_[name].bytes = disk_usage(list->path());
    } else {
      // A throw-away or retired entry left by a stopped server, or an
      // entry kept while caching was on.
      remove_directory(list->path());
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [time, name] : found) entries_[name].last_use = ++uses_;
  std::vector<fs::path> evicted;
  {
    std::lock_guard lock(mutex_);
    evicted = evict_locked();
  }
  for (const fs::path& path : evicted)
    if (!path.empty()) remove_directory(path);
}

std::unique_ptr<CacheLease> BuildCache::acquire(const CacheKey& key,
                                                const std::string& job_id) {
  const std::string name = cache_entry_name(key);
  bool throw_away = max_bytes_ == 0;
  if (!throw_away) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[name];
    throw_away = entry.in_use;
    if (!throw_away) {
      entry.in_use = true;
      entry.last_use = ++uses_;
    }
  }
  const fs::path directory =
      directory_ / (throw_away ? kThrowAwayPrefix + job_id : name);
  std::unique_ptr<CacheLease> lease(
      new CacheLease(this, name, directory, throw_away));
  make_directories(lease->target_directory());
  make_directories(lease->cargo_home());
  return lease;
}

void BuildCache::release(const std::string& name) {
  const fs::path entry_directory = directory_ / name;
  const std::uint64_t bytes = disk_usage(entry_directory);
  // The entry's own time is its last use after a restart.
  ::utimensat(AT_FDCWD, entry_directory.c_str(), nullptr, 0);
  std::vector<fs::path> evicted;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[name];
    entry.bytes = bytes;
    entry.in_use = false;
    evicted = evict_locked();
  }
  for (const fs::path& path : evicted)
    if (!path.empty()) remove_directory(path);
}

std::vector<fs::path> BuildCache::evict_locked() {
  std::uint64_t total = 0;
  for (const auto& [name, entry] : entries_) total += entry.bytes;
  std::vector<fs::path> evicted;
  while (total > max_bytes_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (!it->second.in_use && (oldest == entries_.end() ||
                                 it->second.last_use < oldest->second.last_use))
        oldest = it;
    if (oldest == entries_.end()) break;  // the rest are in use
    total -= oldest->second.bytes;
    evicted.push_back(retire(directory_ / oldest->first));
    entries_.erase(oldest);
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
    remove_directory(directory);
    return {};
  }
  return retired;
}

std::uint64_t BuildCache::size() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [name, entry] : entries_) total += entry.bytes;
  return total;
}

bool BuildCache::holds(const CacheKey& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(cache_entry_name(key));
}

}  // namespace brax::server
