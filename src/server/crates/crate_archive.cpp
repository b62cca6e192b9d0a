/*
 * Decompresses a gzip stream and walks the tar inside it, creating its files and directories below
 * an open directory. unpack_entries does the work, and unpack_crate turns its result into an
 * Outcome. GzipReader hands out exact amounts and cannot go back, so a branch that moves on to the
 * next header must first have consumed its entry's data up to the block boundary. A long-name
 * record waits in long_name for the entry it names. A path is split and checked by inner_parts
 * before open_directory walks it part by part from the given descriptor, so no whole path reaches
 * the file system.
 */
#include "server/crates/crate_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/fatal.h"
#include "common/file_descriptor.h"

namespace brax::server {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameOffset = 0, kNameSize = 100;
constexpr std::size_t kModeOffset = 100, kModeSize = 8;
constexpr std::size_t kSizeOffset = 124, kSizeSize = 12;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kPrefixOffset = 345, kPrefixSize = 155;
// Pax and GNU long-name records are small; more is not a name.
constexpr std::uint64_t kMaxNameRecord = 64 << 10;

// Also runs when inflateInit2 failed; zlib then finds no state in the stream and only returns an
// error.
struct InflateEnd {
  void operator()(z_stream* stream) const {
    inflateEnd(stream);
    delete stream;
  }
};

// The decompressed archive, read in exact amounts.
class GzipReader {
 public:
  // The input is read in place, not copied, so it must outlive the reader; the cast is there
  // because zlib's next_in is not const by default. `new z_stream{}` zeroes the structure, which
  // makes zlib use its own allocators. It stays on the heap because zlib's state points back at
  // it, so its address must not change.
  explicit GzipReader(const Bytes& input) : stream_(new z_stream{}) {
    stream_->next_in = const_cast<Bytef*>(input.data());
    stream_->avail_in = static_cast<uInt>(input.size());
    // 15 + 16: a gzip wrapper, nothing else.
    started_ = inflateInit2(stream_.get(), 15 + 16) == Z_OK;
  }

  // Fills `out` with the next `size` bytes; false (with *error) when the
  // stream ends first or is not gzip.
  bool read(std::uint8_t* out, std::size_t size, std::string* error) {
    if (!started_) {
      *error = "cannot start the gzip decoder";
      return false;
    }
    stream_->next_out = out;
    stream_->avail_out = static_cast<uInt>(size);
    while (stream_->avail_out > 0) {
      if (ended_) {
        *error = "the archive ends in the middle of an entry";
        return false;
      }
      // One call may fill only part of `out`, hence the loop. With the input used up too early,
      // inflate makes no progress and returns Z_BUF_ERROR, so a truncated download is reported as
      // damaged data.
      const int status = inflate(stream_.get(), Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK) {
        *error = std::string("the gzip data is damaged (") +
                 (stream_->msg ? stream_->msg : "zlib error") + ")";
        return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<z_stream, InflateEnd> stream_;
  bool started_ = false;
  // Set at the end of the gzip stream, which may come in the same call that fills the last bytes
  // asked for. That read still succeeds; only one that needs more bytes fails.
  bool ended_ = false;
};

// A name that fills its field has no NUL behind it, so the length is bounded by the field.
std::string field_text(const std::uint8_t* block, std::size_t offset,
                       std::size_t size) {
  const char* start = reinterpret_cast<const char*>(block + offset);
  return std::string(start, strnlen(start, size));
}

// An octal field (spaces and NULs around the digits), or base-256 when the
// first byte has its high bit set.
std::optional<std::uint64_t> number_field(const std::uint8_t* block,
                                          std::size_t offset,
                                          std::size_t size) {
  const std::uint8_t* field = block + offset;
  std::uint64_t value = 0;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative, or too wide
    for (std::size_t i = 1; i < size; ++i) {
      // Another shift by 8 would push set bits out at the top, so a value that needs more than 64
      // bits is refused.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Stops before the multiplication by 8 could overflow. As an example of the sum, the mode
    // "0000644" gives 6*64 + 4*8 + 4 = 420.
    if (value >> 60) return std::nullopt;
    value = value * 8 + (field[i] - '0');
    digits = true;
  }
  for (; i < size; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A field of only blanks or NULs is damaged, not zero.
  if (!digits) return std::nullopt;
  return value;
}

// The `path` record of a pax header ("LEN path=VALUE\n" records).
std::optional<std::string> pax_path(std::string_view records) {
  // When the record occurs twice the later one wins, and a malformed record ends the scan with
  // what was found before it.
  std::optional<std::string> path;
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return path;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      // Testing `length` before each further digit keeps it from overflowing on a long run of
      // digits.
      if (c < '0' || c > '9' || length > records.size()) return path;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    // LEN counts the whole record, its own digits and the '\n' included. In "19 path=a-1.0/b.rs\n"
    // the space is at 2, so the text starts at 3 and has 19 - 2 - 2 = 15 characters. A LEN that
    // does not reach past the space would make that subtraction wrap round.
    if (length <= space + 1 || length > records.size()) return path;
    std::string_view record = records.substr(space + 1, length - space - 2);
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

// The path below the crate's own directory, split into its parts; nothing
// for a path that is absolute, leaves the directory or names something odd.
std::optional<std::vector<std::string>> inner_parts(std::string_view path,
                                                    std::string_view prefix) {
  // For the prefix "foo-1.0", "foo-1.0/src/a.rs" gives {"src", "a.rs"} and "foo-1.0/" gives an
  // empty list, the crate's directory itself. "foo-1.0x/a" begins with the prefix too, but is
  // refused because no '/' follows it.
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (path.empty()) return std::vector<std::string>{};
  if (path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // An empty part comes from "a//b". A NUL can arrive through a pax record, and c_str() would
    // cut the name there, creating another file than the one checked.
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos)
      return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // A trailing slash (a directory's name) ends the path.
  }
  return parts;
}

// Opens (creating when missing) the directory `parts` names below `top`,
// never following a link.
FileDescriptor open_directory(int top, const std::vector<std::string>& parts,
                              std::size_t count, std::string* error) {
  // A duplicate, so that a count of 0 can return the top directory as a descriptor of its own.
  FileDescriptor current(::dup(top));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // An existing directory is fine: files share parents, and a parent may or may not have had an
    // entry of its own.
    if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
      *error = "cannot create " + parts[i] + ": " + describe_os_error(errno);
      return FileDescriptor();
    }
    // EEXIST above may also mean a file or a link; O_DIRECTORY and O_NOFOLLOW make the open fail
    // for those. Going on from this descriptor, not from a path, ties each step to the directory
    // just opened.
    FileDescriptor next(::openat(
        current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      *error = "cannot open the directory " + parts[i] + ": " +
               describe_os_error(errno);
      return FileDescriptor();
    }
    current = std::move(next);
  }
  return current;
}

// unpack_crate, with the reason in *error.
bool unpack_entries(const Bytes& crate, std::string_view prefix,
                    int directory_fd, const UnpackLimits& limits,
                    std::uint64_t* unpacked_bytes, std::string* error) {
  GzipReader reader(crate);
  *unpacked_bytes = 0;
  std::uint64_t entries = 0;
  // Set by an 'x' or 'L' record and used up by the next entry that is neither of these nor 'g'.
  std::optional<std::string> long_name;
  std::uint8_t header[kBlock];
  std::vector<std::uint8_t> data;
  for (;;) {
    if (!reader.read(header, kBlock, error)) return false;
    // One zero block is enough. An archive without any runs out of data in the read above and
    // fails.
    if (std::all_of(header, header + kBlock, [](std::uint8_t b) { return !b; }))
      return true;  // the end blocks; what follows them is not read
    // Five bytes are compared because POSIX and GNU tar differ in what follows "ustar".
    if (std::memcmp(header + kMagicOffset, "ustar", 5) != 0) {
      *error = "an entry without a tar header";
      return false;
    }
    const std::optional<std::uint64_t> size =
        number_field(header, kSizeOffset, kSizeSize);
    const std::optional<std::uint64_t> mode =
        number_field(header, kModeOffset, kModeSize);
    if (!size || !mode) {
      *error = "a tar header with a damaged size or mode";
      return false;
    }
    const char type = static_cast<char>(header[kTypeOffset]);
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;

    if (type == 'x' || type == 'L' || type == 'g') {
      if (*size > kMaxNameRecord) {
        *error = "an oversized extended header";
        return false;
      }
      // Reads the padding too, so that the next read starts at a header; the view below covers
      // only the record itself.
      data.resize(padded);
      if (!reader.read(data.data(), padded, error)) return false;
      const std::string_view record(reinterpret_cast<const char*>(data.data()),
                                    *size);
      if (type == 'L')
        long_name = std::string(
            record.substr(0, strnlen(record.data(), record.size())));
      if (type == 'x')
        if (std::optional<std::string> path = pax_path(record))
          long_name = std::move(path);
      continue;
    }

    std::string path;
    if (long_name) {
      path = std::move(*long_name);
      long_name.reset();
    } else {
      path = field_text(header, kNameOffset, kNameSize);
      const std::string prefix_field =
          field_text(header, kPrefixOffset, kPrefixSize);
      if (!prefix_field.empty()) path = prefix_field + "/" + path;
    }
    const bool directory = type == '5';
    // '\0' is the old mark of a regular file and '7' a contiguous one, which is unpacked like any
    // other file.
    if (!directory && type != '0' && type != '\0' && type != '7') {
      *error = "the entry " + path + " is not a file or a directory (type '" +
               std::string(1, type) + "'): links and devices are refused";
      return false;
    }
    const std::optional<std::vector<std::string>> parts =
        inner_parts(path, prefix);
    // A file needs at least one part: parts->back() and parts->size() - 1 below rely on it.
    if (!parts || (!directory && parts->empty())) {
      *error =
          "the entry " + path + " lies outside " + std::string(prefix) + "/";
      return false;
    }
    if (++entries > limits.max_entries) {
      *error = "more than " + std::to_string(limits.max_entries) + " entries";
      return false;
    }
    if (directory) {
      if (open_directory(directory_fd, *parts, parts->size(), error).get() < 0)
        return false;
      if (padded > 0) {
        *error = "a directory entry with contents";
        return false;
      }
      continue;
    }
    *unpacked_bytes += *size;
    if (*unpacked_bytes > limits.max_bytes) {
      *error = "it unpacks to more than " + std::to_string(limits.max_bytes) +
               " bytes";
      return false;
    }
    const FileDescriptor parent =
        open_directory(directory_fd, *parts, parts->size() - 1, error);
    if (parent.get() < 0) return false;
    // With O_EXCL a second entry for the same path fails instead of overwriting the first. Of the
    // archive's mode only the execute bits count: 0700 becomes 0755 and 0600 becomes 0644.
    const FileDescriptor file(
        ::openat(parent.get(), parts->back().c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 (*mode & 0111) ? 0755 : 0644));
    if (file.get() < 0) {
      *error = "cannot create " + path + ": " + describe_os_error(errno);
      return false;
    }
    // `left` counts the bytes to take from the stream, `content` those to write. A file of 700
    // bytes has 1024 to read: one chunk, of which 700 bytes are written and 324 of padding
    // dropped. An empty file skips the loop and stays empty.
    std::uint64_t left = padded;
    std::uint64_t content = *size;
    std::uint8_t buffer[64 * kBlock];
    while (left > 0) {
      const std::size_t chunk = static_cast<std::size_t>(
          std::min<std::uint64_t>(left, sizeof buffer));
      if (!reader.read(buffer, chunk, error)) return false;
      const std::size_t useful =
          static_cast<std::size_t>(std::min<std::uint64_t>(content, chunk));
      if (useful > 0 && !write_all(file.get(), buffer, useful)) {
        *error = "cannot write " + path + ": " + describe_os_error(errno);
        return false;
      }
      content -= useful;
      left -= chunk;
    }
  }
}

}  // namespace

Outcome unpack_crate(const Bytes& crate, std::string_view prefix,
                     int directory_fd, const UnpackLimits& limits,
                     std::uint64_t* unpacked_bytes) {
  std::string error;
  // The first fault ends the work, and files created before it stay in the directory.
  if (!unpack_entries(crate, prefix, directory_fd, limits, unpacked_bytes,
                      &error))
    return Outcome::failure(error);
  return Outcome::success();
}

}  // namespace brax::server
