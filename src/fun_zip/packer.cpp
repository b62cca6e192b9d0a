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

namespace brax {
namespace {

[[noreturn]] void fail(int error_number) {
  fatal_stop_errno(kUnexpectedFailure, error_number);
}

// Reads the file at `path` whole.
Bytes read_file_or_stop(const std::string& path) {
  Bytes contents;
  if (const int error_number = read_whole_file(path, contents))
    fail(error_number);
  return contents;
}

// True when the directory at `path` holds a file cargo puts into each of its
// output folders. Links are followed, as everywhere in the walk.
bool holds_cargo_output(const std::string& path) {
  return std::any_of(std::begin(kCargoOutputMarkers),
                     std::end(kCargoOutputMarkers), [&](const char* marker) {
                       struct stat status;
                       return ::stat((path + "/" + marker).c_str(), &status) ==
                                  0 &&
                              S_ISREG(status.st_mode);
                     });
}

// Cargo's output folder: "target" at the top of the project, where cargo
// puts it, and one anywhere else only when cargo's files show it is one (a
// workspace member built on its own); any other folder of that name is
// source, such as the module folder src/target/.
bool is_cargo_output(const std::string& name, const std::string& prefix,
                     const std::string& path) {
  return name == kOutputFolder && (prefix.empty() || holds_cargo_output(path));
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
    descent_.push_back({status.st_dev, status.st_ino});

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
      if (name == kClientExecutable) continue;

      // The path keeps the raw bytes; only the entry name is made UTF-8.
      const std::string child = path + "/" + disk_name;
      // Anything that cannot be examined, or is neither a file nor a
      // directory, is skipped without ever being opened: a named pipe must
      // not block the walk.
      if (::stat(child.c_str(), &status) != 0) continue;
      if (S_ISREG(status.st_mode)) {
        archive_.add(prefix + name, read_file_or_stop(child));
      } else if (S_ISDIR(status.st_mode)) {
        if (is_cargo_output(name, prefix, child)) continue;
        const DirectoryId id{status.st_dev, status.st_ino};
        if (std::find(descent_.begin(), descent_.end(), id) != descent_.end())
          continue;
        walk(child, prefix + name + "/");
      }
    }
    descent_.pop_back();
  }

 private:
  ArchiveWriter& archive_;
  std::vector<DirectoryId> descent_;  // the directories walked into, root first
};

}  // namespace

Bytes pack_project(const std::string& directory) {
  ArchiveWriter archive;
  add_project_files(archive, directory);
  return archive.finish(std::time(nullptr));
}

void add_project_files(ArchiveWriter& archive, const std::string& directory) {
  Walker(archive).walk(directory, "");
}

}  // namespace brax
