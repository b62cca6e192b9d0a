/*
 * Reads and writes whole files over raw descriptors, reporting failed system calls through return
 * values. Opening by path leads into the descriptor-based reader, which reserves the buffer from
 * the reported size and then reads until a read returns zero. The text form drops the error code
 * and any partial contents and yields an empty string.
 */
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace brax {

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

int read_to_end(int fd, Bytes& contents) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return errno;
  // The reported size only guides the reservation; the end of the file is decided by read alone.
  const auto size =
      static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
  if (size > contents.max_size()) return EFBIG;
  contents.clear();
  contents.reserve(static_cast<std::size_t>(size));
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
    const ssize_t got = ::read(fd, target, wanted);
    // Gives back the room that read did not fill: with 10 bytes of room and 4 read, the size grows
    // by 4 only, and a failed read restores the old size before a retry or return.
    if (room > 0)
      contents.resize(before +
                      static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (room == 0) contents.insert(contents.end(), overflow, overflow + got);
  }
}

int read_whole_file(const std::string& path, Bytes& contents) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  return read_to_end(file.get(), contents);
}

std::string read_file_text(const std::string& path) {
  Bytes contents;
  if (read_whole_file(path, contents) != 0) return "";
  return std::string(as_text(contents));
}

}  // namespace brax
