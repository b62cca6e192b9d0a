// Ownership of one open file descriptor: closed when the owner goes, on
// every path out of the function that opened it.
#pragma once

#include <unistd.h>

namespace brax {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // The descriptor, or a negative value when the open failed.
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace brax
