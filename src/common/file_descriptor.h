// Open files and directories: one owner for a file descriptor (files,
// sockets, pipes), one for a directory stream, each closed when its owner
// goes, on every path out of the function that opened it; and the one reader
// of a whole file.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "common/bytes.h"

namespace brax {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // The descriptor, or a negative value when the open failed.
  int get() const { return fd_; }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
// An open directory stream (null when opendir failed).
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Reads the open file `fd` from its position to its end into `contents`. The
// file's reported size is reserved in one piece; a file that grows or shrinks
// meanwhile is taken as read, up to end of file. Interrupted reads are
// repeated. Returns 0, or the errno value of the failure (EFBIG for a file
// larger than a buffer can hold, 2 GiB on 32-bit platforms).
int read_to_end(int fd, Bytes& contents);

// Writes all `size` bytes at `data` to `fd`, repeating short and interrupted
// writes. False, with errno set, on failure.
bool write_all(int fd, const void* data, std::size_t size);

// Opens the file at `path` (links followed) and reads it whole into
// `contents` with read_to_end. Returns 0, or the errno value of the failure.
int read_whole_file(const std::string& path, Bytes& contents);

// The whole file at `path` as text, "" when it cannot be read: for small
// files whose absence means the same as no contents.
std::string read_file_text(const std::string& path);

}  // namespace brax
