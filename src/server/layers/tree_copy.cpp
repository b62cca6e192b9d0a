/*
 * Copies directory trees and writes single new files relative to open directory descriptors. The
 * tree copy visits each source entry once, makes a directory before anything in it is copied, and
 * hands file contents to the kernel where the file systems allow it. Both operations report the
 * first error as an `Outcome` and leave what they had already made in place.
 */
#include "server/layers/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/sandbox/beneath.h"

namespace brax::server {
namespace {

// Reads `errno`, so call it before anything else can overwrite the failed call's error.
Outcome failed(const std::string& doing, const std::string& relative) {
  return Outcome::failure("cannot " + doing + " " + relative + ": " +
                          describe_os_error(errno));
}

// Null offsets make the kernel use and advance both descriptors' own positions. The read loop can
// therefore take over wherever the kernel copy stopped, with nothing repeated or skipped. One call
// moves at most 1 GiB; larger files take more rounds.
bool copy_contents(int from, int to) {
  for (;;) {
    const ssize_t copied =
        ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) return false;
    // A file system that cannot copy between these files: by hand.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (!write_all(to, buffer, static_cast<std::size_t>(got))) return false;
    }
  }
}

}  // namespace

Outcome write_new_file(int directory_fd, const std::string& relative,
                       const std::string& text) {
  std::string made;
  std::size_t slash = 0;
  while ((slash = relative.find('/', slash)) != std::string::npos) {
    // Makes each leading directory in turn: for "a/b/c" first "a", then "a/b". Stepping past the
    // slash keeps the search from finding it again, and a directory that already exists is fine.
    made = relative.substr(0, slash++);
    if (::mkdirat(directory_fd, made.c_str(), 0755) != 0 && errno != EEXIST)
      return failed("make the directory", made);
  }
  const FileDescriptor file =
      open_beneath(directory_fd, relative, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (file.get() < 0 || !write_all(file.get(), text.data(), text.size()))
    return failed("write", relative);
  return Outcome::success();
}

Outcome copy_tree(
    int from_fd, int to_fd,
    const std::function<bool(const std::string& relative)>& leave_out) {
  Outcome outcome = Outcome::success();
  walk_beneath(from_fd, [&](int parent, const std::string& name,
                            const std::string& relative,
                            const struct stat& status) {
    // After a failure every later entry is turned away, so `outcome` keeps the first error.
    if (!outcome.ok() || (leave_out && leave_out(relative))) return false;
    if (S_ISDIR(status.st_mode)) {
      // For "a/b/c" with the name "c" this gives "a/b" (5 - 1 - 1 = 3 characters); an entry at the
      // top gives ".".
      const std::string parent_path =
          relative.size() > name.size()
              ? relative.substr(0, relative.size() - name.size() - 1)
              : std::string(".");
      const FileDescriptor into =
          open_beneath(to_fd, parent_path, O_DIRECTORY | O_RDONLY);
      // An existing directory counts as an error here, unlike in `write_new_file`, because the
      // destination must start empty.
      if (into.get() < 0 || ::mkdirat(into.get(), name.c_str(), 0755) != 0) {
        outcome = failed("make the directory", relative);
        return false;
      }
      return true;
    }
    if (!S_ISREG(status.st_mode)) return false;
    const FileDescriptor source =
        open_beneath(parent, name, O_RDONLY | O_NONBLOCK);
    struct stat opened;
    // The entry may have been replaced since the walk looked at it, so type, mode and times come
    // from the opened file. O_NONBLOCK keeps the open from hanging on a pipe.
    if (source.get() < 0 || ::fstat(source.get(), &opened) != 0 ||
        !S_ISREG(opened.st_mode)) {
      outcome = failed("read", relative);
      return false;
    }
    // Any one execute bit is enough: 0744 becomes 0755, while 0640 becomes 0644.
    const FileDescriptor copy =
        open_beneath(to_fd, relative, O_WRONLY | O_CREAT | O_EXCL,
                     (opened.st_mode & 0111) != 0 ? 0755 : 0644);
    // Set after the contents, since writing would move the modification time again.
    const timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (copy.get() < 0 || !copy_contents(source.get(), copy.get()) ||
        ::futimens(copy.get(), times) != 0)
      outcome = failed("copy", relative);
    return false;
  });
  return outcome;
}

}  // namespace brax::server
