/*
 * Opens, deletes and walks directory trees through descriptors, so that names are looked up in a
 * directory already held open. Descent goes through open_beneath, with a second attempt for
 * directories that deny access. Deletion and walking recurse alike: collect the names, take each
 * one's status without following links, and enter only real directories. A failed open is a
 * negative descriptor whose cause is in errno, so callers must read errno before making another
 * call.
 */
#include "server/sandbox/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brax::server {
namespace {

constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
                                   RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

// The names in an open directory, read through a duplicate so the caller's
// descriptor keeps its position; "." and ".." left out.
std::vector<std::string> list_names(int directory_fd) {
  std::vector<std::string> names;
  // Opening "." anew gives a separate read position; dup() would share the caller's.
  const int copy = ::openat(directory_fd, ".",
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (copy < 0) return names;
  // Once fdopendir succeeds, the stream owns the descriptor; when it fails, the descriptor must
  // still be closed here.
  Directory stream(::fdopendir(copy));
  if (!stream) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Opens the subdirectory `name` for listing; a directory the build made
// unreadable to its own user (a server that is that user) is opened after
// giving the owner its rights back.
FileDescriptor open_subdirectory(int directory_fd, const std::string& name) {
  FileDescriptor sub = open_beneath(directory_fd, name, O_RDONLY | O_DIRECTORY);
  if (sub.get() < 0 && errno == EACCES &&
      ::fchmodat(directory_fd, name.c_str(), 0700, 0) == 0)
    sub = open_beneath(directory_fd, name, O_RDONLY | O_DIRECTORY);
  return sub;
}

}  // namespace

FileDescriptor open_beneath(int directory_fd, const std::string& relative,
                            int flags, mode_t mode) {
  open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // Unlike open, openat2 fails with EINVAL when a mode is given without a flag that creates a
  // file.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, directory_fd, relative.c_str(), &how,
                              sizeof how);
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    // The kernel reports EAGAIN when a rename or mount elsewhere raced with the lookup, so the
    // call is simply repeated.
    if (errno != EINTR && errno != EAGAIN) return FileDescriptor();
  }
}

FileDescriptor open_directory(const std::string& path) {
  return FileDescriptor(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool remove_beneath(int directory_fd, const std::string& name) {
  struct stat status;
  // A link to a directory is seen as a link here and goes to the plain unlinkat at the end,
  // leaving its target alone.
  if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) {
    FileDescriptor sub = open_subdirectory(directory_fd, name);
    if (sub.get() < 0) return errno == ENOENT;
    bool removed = true;
    // The recursive call stands before the && so that one entry that cannot be removed does not
    // keep its siblings from being tried.
    for (const std::string& entry : list_names(sub.get()))
      removed = remove_beneath(sub.get(), entry) && removed;
    if (::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0)
      return errno == ENOENT && removed;
    return removed;
  }
  return ::unlinkat(directory_fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool remove_tree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Splits the path into parent and last name: "/a/b/" gives "/a" and "b", "/b" gives "/" and "b",
  // and "b" gives "." and "b".
  const std::size_t slash = trimmed.rfind('/');
  const std::string name =
      slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                          : trimmed.substr(0, slash);
  FileDescriptor directory(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return errno == ENOENT;
  return remove_beneath(directory.get(), name);
}

namespace {

void walk_below(int directory_fd, const std::string& prefix,
                const WalkVisitor& visit) {
  for (const std::string& name : list_names(directory_fd)) {
    struct stat status;
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
        0)
      continue;
    const std::string relative = prefix + name;
    // The visitor sees a directory before its contents, and its answer matters only for
    // directories.
    if (!visit(directory_fd, name, relative, status) ||
        !S_ISDIR(status.st_mode))
      continue;
    FileDescriptor sub = open_subdirectory(directory_fd, name);
    if (sub.get() >= 0) walk_below(sub.get(), relative + "/", visit);
  }
}

}  // namespace

void walk_beneath(int directory_fd, const WalkVisitor& visit) {
  walk_below(directory_fd, "", visit);
}

}  // namespace brax::server
