/*
 * Lets cargo, which judges freshness by modification time, treat unchanged sources as unchanged
 * after a new upload. Files whose path and SHA-256 match the previous record get their old time
 * back, others the current time. The walk collects the next record in memory, and it replaces the
 * old one only when every file succeeded. After a failure the files already visited keep their new
 * times, so the caller must not go on as if they were restored.
 */
#include "server/cache/source_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/sandbox/beneath.h"
#include "server/digest/sha256.h"

namespace brax::server {
namespace {

// One line per file: "<SHA-256 in hex> <seconds>.<nanoseconds> <path>", the
// path relative to the project and last, so it may hold spaces. Paths with a
// line break are not recorded; such files always count as changed.
struct Recorded {
  std::string digest;
  timespec time;
};

using Record = std::map<std::string, Recorded>;

// Both numbers must be read up to their end, so "12x.5" is refused. `time` is written only on
// success.
bool parse_time(std::string_view text, timespec* time) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  long long seconds = 0;
  long nanoseconds = 0;
  const char* end = text.data() + dot;
  if (std::from_chars(text.data(), end, seconds).ptr != end) return false;
  end = text.data() + text.size();
  if (std::from_chars(text.data() + dot + 1, end, nanoseconds).ptr != end ||
      nanoseconds < 0 || nanoseconds > 999'999'999)
    return false;
  time->tv_sec = static_cast<time_t>(seconds);
  time->tv_nsec = nanoseconds;
  return true;
}

// A file that cannot be opened gives an empty record and a malformed line is skipped; the sources
// concerned then count as changed.
Record read_record(const std::filesystem::path& path) {
  Record record;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(' ');
    const std::size_t second =
        first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    Recorded entry;
    entry.digest = line.substr(0, first);
    if (!parse_time(
            std::string_view(line).substr(first + 1, second - first - 1),
            &entry.time))
      continue;
    // Everything after the second space is the path: "ab12 17.000000005 src/my file.rs" is stored
    // under "src/my file.rs".
    record[line.substr(second + 1)] = entry;
  }
  return record;
}

std::string format_time(const timespec& time) {
  std::string nanoseconds = std::to_string(time.tv_nsec);
  // Pads to nine digits, so 5 becomes 000000005. The value must be below one second, or the count
  // of zeros would wrap around. parse_time reads these digits as a whole number of nanoseconds,
  // not as a fraction.
  nanoseconds.insert(0, 9 - nanoseconds.size(), '0');
  return std::to_string(static_cast<long long>(time.tv_sec)) + "." +
         nanoseconds;
}

std::string failure(const std::string& what, const std::filesystem::path& path,
                    int error_number) {
  return "cannot " + what + " " + path.string() + ": " +
         describe_os_error(error_number);
}

}  // namespace

bool restore_source_times(const std::filesystem::path& project,
                          const std::filesystem::path& record_path,
                          std::string* error) {
  const Record previous = read_record(record_path);
  // Built from the files present now, so deleted ones drop out of the record.
  std::ostringstream next;
  const FileDescriptor top = open_directory(project.string());
  if (top.get() < 0) {
    *error = failure("open", project, errno);
    return false;
  }
  // Beneath the project's descriptor, links neither followed nor changed,
  // each file's time set on the file that was read.
  bool failed = false;
  walk_beneath(top.get(), [&](int parent, const std::string& name,
                              const std::string& relative,
                              const struct stat& listed) {
    // The walk may still call back after a failure; nothing more is read or changed then, and the
    // first error stays.
    if (failed) return false;
    if (!S_ISREG(listed.st_mode)) return S_ISDIR(listed.st_mode);
    const FileDescriptor file =
        open_beneath(parent, name, O_RDONLY | O_NONBLOCK);
    // Taken right after the open, before another call can overwrite errno. It matters only if the
    // open failed; hashing gives its own reason.
    std::string reason = describe_os_error(errno);
    const std::optional<std::string> digest =
        file.get() < 0 ? std::nullopt : file_sha256_hex(file.get(), &reason);
    if (!digest) {
      *error = "cannot read " + (project / relative).string() + ": " + reason;
      failed = true;
      return false;
    }
    const auto found = previous.find(relative);
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;  // access time
    // A renamed file is not found under its new path and counts as changed, even with the same
    // contents.
    if (found != previous.end() && found->second.digest == *digest) {
      times[1] = found->second.time;
    } else {
      // Newer than the outputs of the earlier build, which makes cargo compile it again.
      times[1].tv_nsec = UTIME_NOW;
    }
    // The time is read back because UTIME_NOW is filled in by the kernel, and the record needs the
    // exact value the file ended up with.
    struct stat status;
    if (::futimens(file.get(), times) != 0 ||
        ::fstat(file.get(), &status) != 0) {
      *error = failure("set the time of", project / relative, errno);
      failed = true;
      return false;
    }
    if (relative.find('\n') == std::string::npos)
      next << *digest << ' ' << format_time(status.st_mtim) << ' ' << relative
           << '\n';
    return false;
  });
  if (failed) return false;
  std::ofstream out(record_path, std::ios::trunc);
  out << next.str();
  out.close();
  if (!out) {
    *error = failure("write", record_path, errno);
    return false;
  }
  return true;
}

}  // namespace brax::server
