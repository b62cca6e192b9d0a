#include "fun_zip/packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "fun_zip/archive_writer.h"

namespace brax {
namespace {

[[noreturn]] void fail(int error_number) {
  fatal_stop_errno(UNEXPECTED_FAILURE, error_number);
}

struct DirectoryCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Reads the file whole. Its reported size is reserved in one piece; a file
// that grows or shrinks meanwhile is taken as read, up to end of file.
Bytes read_whole_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail(errno);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) fail(errno);

  Bytes contents;
  // A file larger than a buffer can hold (2 GiB on 32-bit platforms).
  if (static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0)) >
      contents.max_size())
    fail(EFBIG);
  contents.reserve(
      static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)));
  std::uint8_t overflow[64 * 1024];
  for (;;) {
    // Read straight into the reserved room; once it is full, probe for end of
    // file through a small buffer so an exact fit never grows the vector.
    const std::size_t room = contents.capacity() - contents.size();
    std::uint8_t* target = overflow;
    std::size_t wanted = sizeof overflow;
    const std::size_t before = contents.size();
    if (room > 0) {
      contents.resize(before + room);
      target = contents.data() + before;
      wanted = room;
    }
    const ssize_t got = ::read(file.get(), target, wanted);
    if (room > 0)
      contents.resize(before +
                      static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (got == 0) break;
    if (room == 0) contents.insert(contents.end(), overflow, overflow + got);
  }
  return contents;
}

bool is_excluded(const std::string& name) {
  return std::any_of(std::begin(EXCLUDED_NAMES), std::end(EXCLUDED_NAMES),
                     [&](const char* excluded) { return name == excluded; });
}

struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

// One walk of a tree: the archive its files go into, and the directories on
// the current descent path, so that a symbolic link back to one of them is not
// followed round and round.
class Walker {
 public:
  explicit Walker(ArchiveWriter& archive) : archive_(archive) {}

  void walk(const std::string& path, const std::string& prefix) {
    Directory directory(::opendir(path.c_str()));
    if (!directory) fail(errno);
    struct stat status;
    if (::fstat(::dirfd(directory.get()), &status) != 0) fail(errno);
    path_.push_back({status.st_dev, status.st_ino});

    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(directory.get());
      if (entry == nullptr) {
        if (errno != 0) fail(errno);
        break;
      }
      const std::string disk_name = entry->d_name;
      if (disk_name == "." || disk_name == "..") continue;
      const std::string name = to_utf8_lossy(disk_name);
      if (is_excluded(name)) continue;

      // The path keeps the raw bytes; only the entry name is made UTF-8.
      const std::string child = path + "/" + disk_name;
      // Anything that cannot be examined, or is neither a file nor a
      // directory, is skipped without ever being opened: a named pipe must
      // not block the walk.
      if (::stat(child.c_str(), &status) != 0) continue;
      if (S_ISREG(status.st_mode)) {
        archive_.add(prefix + name, read_whole_file(child));
      } else if (S_ISDIR(status.st_mode)) {
        const DirectoryId id{status.st_dev, status.st_ino};
        if (std::find(path_.begin(), path_.end(), id) != path_.end()) continue;
        walk(child, prefix + name + "/");
      }
    }
    path_.pop_back();
  }

 private:
  ArchiveWriter& archive_;
  std::vector<DirectoryId> path_;
};

}  // namespace

Bytes pack_project(const std::string& directory) {
  ArchiveWriter archive;
  Walker(archive).walk(directory, "");
  return archive.finish(std::time(nullptr));
}

}  // namespace brax
