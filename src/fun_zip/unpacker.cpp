#include "fun_zip/unpacker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "fun_zip/accepted_name.h"
#include "fun_zip/codecs/decoder_for_method.h"
#include "fun_zip/format/zip_format.h"
#include "fun_zip/format/zip_reader.h"

namespace brax {
namespace {

constexpr std::size_t kCopyBufferSize = 8 * 1024;
// Keeps ".<name>.brax-XXXXXX" within the 255 bytes a file name may have.
constexpr std::size_t kTempNameKeep = 200;
constexpr std::string_view kTempSuffix = ".brax-";
constexpr std::size_t kTempRandomLength = 6;  // mkstemp's XXXXXX

// Sets *error and returns false, so a failure reads `return failed(...)`.
bool failed(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// The errno of the last system call that failed this thread's unpack, so
// unpack_project can tell a full disk from a bad archive without every
// step handing it up.
thread_local int last_os_error = 0;

bool failed_os(std::string* error, int error_number) {
  last_os_error = error_number;
  return failed(error, describe_os_error(error_number));
}

mode_t read_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Permission bits of a regular file made on UNIX; setuid, setgid and sticky
// never come along, and links (stored as their target text) or entries from
// other systems get the default of new files.
mode_t entry_mode(const CentralEntry& entry, mode_t mask) {
  mode_t mode = 0666;
  mode_t unix_mode = entry.external_attributes >> 16;
  mode_t type = unix_mode & S_IFMT;
  if ((entry.version_made_by >> 8) == zip::kHostUnix && unix_mode != 0 &&
      (type == 0 || type == S_IFREG)) {
    mode = unix_mode & 0777;
  }
  return mode & ~mask;
}

// Makes `path` a directory unless it is one already (links followed); new
// directories get 0777 less the umask.
bool ensure_directory(const std::string& path, std::string* error) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    return failed_os(error, ENOTDIR);
  }
  if (errno != ENOENT) return failed_os(error, errno);
  if (mkdir(path.c_str(), 0777) == 0) return true;
  int error_number = errno;
  if (error_number == EEXIST && stat(path.c_str(), &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    return true;
  }
  return failed_os(error, error_number);
}

// Creates `directory` and every missing directory above it.
bool create_directories(const std::string& directory, std::string* error) {
  for (std::size_t end = directory.find('/', 1);;
       end = directory.find('/', end + 1)) {
    if (!ensure_directory(directory.substr(0, end), error)) return false;
    if (end == std::string::npos) return true;
  }
}

// A file descriptor with its temporary name, removed unless kept.
class TempFile {
 public:
  TempFile(int fd, std::string path) : file_(fd), path_(std::move(path)) {}
  ~TempFile() {
    file_.reset();
    if (!kept_) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return file_.get(); }
  const std::string& path() const { return path_; }

  // Closes the descriptor, reporting what a late write-back error says.
  bool close_file(std::string* error) {
    if (close(file_.release()) != 0) return failed_os(error, errno);
    return true;
  }

  void keep() { kept_ = true; }

 private:
  FileDescriptor file_;
  std::string path_;
  bool kept_ = false;
};

// The temporary files that interrupted earlier runs left behind, found once
// per directory and removed just before the file they were made for is
// written again: a run killed while unpacking must not leave its large
// hidden file there for good.
class LeftoverTemporaries {
 public:
  // Removes the leftovers of `path`'s file in its directory.
  void remove_for(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string directory = path.substr(0, slash);
    auto found = by_directory_.find(directory);
    if (found == by_directory_.end())
      found = by_directory_.emplace(directory, list(directory)).first;
    std::string stem = path.substr(slash + 1, kTempNameKeep);
    auto [first, last] = found->second.equal_range(stem);
    for (auto at = first; at != last; ++at)
      unlink((directory + "/" + at->second).c_str());
    found->second.erase(first, last);
  }

 private:
  // Stem -> leftover name, for every ".<stem>.brax-XXXXXX" in `directory`.
  using Leftovers = std::multimap<std::string, std::string>;

  static Leftovers list(const std::string& directory) {
    Leftovers leftovers;
    Directory dir(opendir(directory.c_str()));
    if (!dir) return leftovers;
    constexpr std::size_t kTail = kTempSuffix.size() + kTempRandomLength;
    while (const dirent* entry = readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name.size() <= 1 + kTail || name[0] != '.' ||
          name.substr(name.size() - kTail, kTempSuffix.size()) != kTempSuffix)
        continue;
      leftovers.emplace(std::string(name.substr(1, name.size() - 1 - kTail)),
                        std::string(name));
    }
    return leftovers;
  }

  std::map<std::string, Leftovers> by_directory_;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size,
               std::string* error) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return failed_os(error, errno);
    if (written == 0) return failed(error, "write took no bytes");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Streams the entry into a temporary file beside `path` and renames it into
// place only once the data and its CRC-32 are good: a failure leaves no half
// file and keeps an earlier artifact, and a running executable is replaced
// rather than rewritten in place.
bool write_entry_file(const std::string& path, EntryDecoder& decoder,
                      std::uint32_t expected_crc, mode_t mode,
                      LeftoverTemporaries& leftovers, std::string* error) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return failed_os(error, EISDIR);
  }
  leftovers.remove_for(path);
  std::size_t slash = path.rfind('/');
  std::string temp_name = path.substr(0, slash + 1) + "." +
                          path.substr(slash + 1, kTempNameKeep) +
                          ".brax-XXXXXX";
  int fd = mkstemp(temp_name.data());
  if (fd < 0) return failed_os(error, errno);
  TempFile file(fd, temp_name);
  if (fchmod(file.fd(), mode) != 0) return failed_os(error, errno);

  std::array<std::uint8_t, kCopyBufferSize> buffer;
  uLong crc = crc32_z(0, nullptr, 0);
  for (;;) {
    auto count = decoder.read(buffer, error);
    if (!count) return false;
    if (*count == 0) break;
    crc = crc32_z(crc, buffer.data(), *count);
    if (!write_all(file.fd(), buffer.data(), *count, error)) return false;
  }
  if (crc != expected_crc) return failed(error, "CRC-32 mismatch");
  if (!file.close_file(error)) return false;
  if (rename(file.path().c_str(), path.c_str()) != 0) {
    return failed_os(error, errno);
  }
  file.keep();
  return true;
}

// Opens one entry, then writes it below `destination`. Nothing is done for an
// entry whose name is not accepted.
bool unpack_entry(ByteView archive, const CentralEntry& entry,
                  const std::string& destination, mode_t mask,
                  LeftoverTemporaries& leftovers, std::string* error) {
  if (entry.overlaps_another)
    return failed(error, "its data overlaps another entry's");
  auto data = locate_entry_data(archive, entry, error);
  if (!data) return false;
  auto decoder = make_entry_decoder(entry.method, entry.flags, *data,
                                    entry.uncompressed_size, error);
  if (!decoder) return false;
  if (!is_accepted_name(entry.name)) return true;

  bool directory_entry = is_directory_name(entry.name);
  std::string_view stem = entry.name;
  if (directory_entry) stem.remove_suffix(1);
  std::size_t slash = stem.rfind('/');
  std::string parent = destination;
  if (slash != std::string_view::npos) {
    parent.append("/").append(stem.substr(0, slash));
  }
  if (!create_directories(parent, error)) return false;
  if (directory_entry) return true;
  return write_entry_file(destination + "/" + entry.name, *decoder, entry.crc32,
                          entry_mode(entry, mask), leftovers, error);
}

// Bytes free to unprivileged users on the file system that holds
// `destination`, or of its nearest existing parent; nothing when even that
// cannot be asked.
std::optional<std::uint64_t> free_space(const std::string& destination) {
  std::string at = destination;
  for (;;) {
    struct statvfs status;
    if (statvfs(at.c_str(), &status) == 0)
      return std::uint64_t{status.f_bavail} * status.f_frsize;
    if (errno != ENOENT || at == "." || at == "/") return std::nullopt;
    std::size_t slash = at.rfind('/');
    at = slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : at.substr(0, slash);
  }
}

// The archive's declared sizes against the free space, before anything is
// written: an archive that cannot fit fails whole instead of filling the
// disk and stopping half way.
bool check_free_space(const std::vector<CentralEntry>& entries,
                      const std::string& destination, std::string* error) {
  std::uint64_t needed = 0;
  for (const CentralEntry& entry : entries) {
    needed += std::min(entry.uncompressed_size, UINT64_MAX - needed);
  }
  std::optional<std::uint64_t> available = free_space(destination);
  if (!available || needed <= *available) return true;
  last_os_error = ENOSPC;
  return failed(error, "the artifacts need " + std::to_string(needed) +
                           " bytes, but the file system of " + destination +
                           " has only " + std::to_string(*available) +
                           " bytes free");
}

// Writes `entries` of `archive` below `destination` once they fit in the
// free space, stopping at the first entry that fails.
bool unpack_entries(ByteView archive, const std::vector<CentralEntry>& entries,
                    const std::string& destination, std::string* error) {
  if (!check_free_space(entries, destination, error)) return false;
  mode_t mask = read_umask();
  LeftoverTemporaries leftovers;
  for (const CentralEntry& entry : entries) {
    if (!unpack_entry(archive, entry, destination, mask, leftovers, error)) {
      *error = entry.name + ": " + *error;
      return false;
    }
  }
  return true;
}

// The total the entries declare, or nothing when it is beyond `limit`.
std::optional<std::uint64_t> declared_within(
    const std::vector<CentralEntry>& entries, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const CentralEntry& entry : entries) {
    if (entry.uncompressed_size > limit - total) return std::nullopt;
    total += entry.uncompressed_size;
  }
  return total;
}

// The allocation unit of the file systems a project is unpacked on (ext4,
// XFS and tmpfs alike): each file's data and each directory take whole ones.
constexpr std::uint64_t kBlockSize = 4096;

// What the entries take on the disk once written: each file's declared size
// rounded up to whole blocks, and a block for every directory named or
// implied by their paths. A project of many tiny files takes far more than
// its sizes add up to. Called once the sizes are within a limit, so no sum
// overflows.
std::uint64_t disk_footprint(const std::vector<CentralEntry>& entries) {
  std::uint64_t total = 0;
  std::set<std::string_view> directories;
  for (const CentralEntry& entry : entries) {
    total +=
        (entry.uncompressed_size + kBlockSize - 1) / kBlockSize * kBlockSize;
    std::string_view path = entry.name;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
      directories.insert(path.substr(0, slash));
  }
  return total + directories.size() * kBlockSize;
}

constexpr std::string_view kNotZip = "not a ZIP archive";

// True, with *error saying so, when the end records declare more than
// `limit` entries. Counted before the central directory is read: each entry
// read costs memory.
bool holds_too_many(ByteView archive, std::uint64_t limit, std::string* error) {
  const auto count = declared_entry_count(archive);
  if (!count || *count <= limit) return false;
  *error = "holds more than the limit of " + std::to_string(limit) + " entries";
  return true;
}

}  // namespace

bool unpack_artifacts(ByteView archive,
                      const std::filesystem::path& destination,
                      std::string* error, const ArtifactLimits& limits) {
  try {
    if (holds_too_many(archive, limits.max_entries, error)) {
      *error = "the archive " + *error;
      if (!limits.setting.empty())
        *error += " (" + std::string(limits.setting) + ")";
      return false;
    }
    auto entries = read_central_directory(archive);
    if (!entries) return failed(error, std::string(kNotZip));
    return unpack_entries(archive, *entries, destination.string(), error);
  } catch (const std::bad_alloc&) {
    return failed(error, "out of memory");
  }
}

ProjectUnpack unpack_project(
    ByteView archive, const std::filesystem::path& destination,
    const ProjectLimits& limits, std::string* error,
    const std::function<bool(std::uint64_t declared)>& admit) {
  try {
    if (holds_too_many(archive, limits.max_entries, error))
      return ProjectUnpack::kTooLarge;
    auto entries = read_central_directory(archive);
    if (!entries) {
      *error = kNotZip;
      return ProjectUnpack::kUnreadable;
    }
    const std::optional<std::uint64_t> declared =
        declared_within(*entries, limits.max_unpacked);
    if (!declared) {
      *error = "unpacks to more than the limit of " +
               std::to_string(limits.max_unpacked) + " bytes";
      return ProjectUnpack::kTooLarge;
    }
    const std::uint64_t footprint = disk_footprint(*entries);
    if (admit && !admit(footprint)) {
      *error = "needs " + std::to_string(footprint) + " bytes of disk";
      return ProjectUnpack::kNotAdmitted;
    }
    last_os_error = 0;
    if (!unpack_entries(archive, *entries, destination.string(), error))
      return last_os_error == ENOSPC || last_os_error == EDQUOT
                 ? ProjectUnpack::kNoSpace
                 : ProjectUnpack::kUnreadable;
    return ProjectUnpack::kDone;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return ProjectUnpack::kUnreadable;
  }
}

}  // namespace brax
