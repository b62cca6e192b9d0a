/*
 * Separates cargo's JSON messages from the rest of its output, and packs a build's executables and
 * libraries into an archive. ArtifactMessages takes output in chunks through filter, then finish
 * once for the last unfinished line, collecting the paths cargo names as it goes. pack_artifacts
 * takes either a set of such paths or whatever in the directory changed since a given time. It
 * works through descriptors opened beneath the root, checks each file before and after opening it,
 * and puts the archive in place by a rename, so a failure leaves an earlier archive as it was.
 */
#include "server/sandbox/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "fun_zip/archive_writer.h"
#include "server/sandbox/beneath.h"

namespace brax::server {
namespace {

// A line longer than this is no message of cargo's (whose artifact messages
// name a handful of paths); it is passed on as text in pieces.
constexpr std::size_t kLongestMessage = 1 << 20;

// The text must be longer than the suffix: "libx.so" passes, a file called just ".so" does not.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() > suffix.size() && text.ends_with(suffix);
}

// The names in the open directory `directory_fd`, read through a
// descriptor of their own.
std::vector<std::string> names_in(int directory_fd) {
  std::vector<std::string> names;
  FileDescriptor copy = open_beneath(directory_fd, ".", O_RDONLY | O_DIRECTORY);
  Directory stream(copy.get() >= 0 ? ::fdopendir(copy.get()) : nullptr);
  if (!stream) return names;
  // A successful fdopendir hands the descriptor to the stream, so `copy` must let go of it.
  // Releasing it before the check would leak it when the call fails.
  copy.release();
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// The wanted file names directly in the artifact directory: cargo's paths
// below `prefix` with no further directory.
std::set<std::string> wanted_names(const std::set<std::string>& files,
                                   const std::string& prefix) {
  std::set<std::string> names;
  for (const std::string& file : files) {
    // With prefix "/work/release/", the path "/work/release/app" gives "app", while
    // "/work/release/deps/app" is dropped.
    if (!file.starts_with(prefix)) continue;
    const std::string name = file.substr(prefix.size());
    if (!name.empty() && name.find('/') == std::string::npos)
      names.insert(name);
  }
  return names;
}

bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

// Libraries count by extension whatever their mode; other files need an execute bit for owner,
// group or others. So "libx.a" with 0644 is taken and "app.d" with 0644 is not.
bool is_artifact(const std::string& file_name, unsigned mode) {
  static constexpr std::array<std::string_view, 5> kLibraryExtensions = {
      ".so", ".a", ".rlib", ".dylib", ".dll"};
  for (std::string_view extension : kLibraryExtensions)
    if (ends_with(file_name, extension)) return true;
  return (mode & 0111) != 0;
}

// Refuses malformed UTF-8 as well as control characters, both those below 0x20 and 0x7F to 0x9F.
// Length 0 must end the loop, since `at` would no longer advance.
bool is_printable_name(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    char32_t code_point = 0;
    const std::size_t length = decode_utf8_at(name, at, &code_point);
    if (length == 0 || code_point < 0x20 ||
        (code_point >= 0x7F && code_point <= 0x9F))
      return false;
    at += length;
  }
  return true;
}

// True means the line was a cargo message and must not reach the text output, even when its reason
// is of no interest here. The prefix test spares ordinary lines a JSON parse.
bool ArtifactMessages::take_message(std::string_view line) {
  if (!line.starts_with("{\"reason\":")) return false;
  const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return false;
  const auto reason = message.find("reason");
  if (reason == message.end() || !reason->is_string()) return false;
  if (*reason != "compiler-artifact") return true;
  // Set even if the message names no file, so "cargo reported artifacts" stays distinct from
  // "files were named".
  any_ = true;
  if (const auto names = message.find("filenames");
      names != message.end() && names->is_array())
    for (const nlohmann::json& name : *names)
      if (name.is_string()) files_.insert(name.get<std::string>());
  // Cargo gives null here for a library, hence the type test. A path also listed in "filenames" is
  // stored once, as files_ is a set.
  if (const auto executable = message.find("executable");
      executable != message.end() && executable->is_string())
    files_.insert(executable->get<std::string>());
  return true;
}

// A message may be split between chunks, so the part after the last newline waits in pending_ for
// the next call. The lines are views into pending_, which is why it is trimmed only after the
// loop.
std::string ArtifactMessages::filter(std::string_view chunk) {
  pending_.append(chunk);
  std::string text;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string_view line(pending_.data() + start, end - start);
    if (!take_message(line)) text.append(line).push_back('\n');
  }
  pending_.erase(0, start);
  // Bounds what is held between calls to 1 MiB (1048576 bytes) when no newline comes.
  if (pending_.size() > kLongestMessage) {
    text += pending_;
    pending_.clear();
  }
  return text;
}

// The swap empties pending_, so a second call returns "". Leftover text comes back without an
// added newline.
std::string ArtifactMessages::finish() {
  std::string rest;
  rest.swap(pending_);
  if (take_message(rest)) return "";
  return rest;
}

ArtifactPack pack_artifacts(int root_fd, const std::string& relative,
                            const std::string& profile,
                            const ArtifactChoice& choice,
                            std::uint64_t max_bytes,
                            const std::filesystem::path& archive) {
  ArtifactPack pack{ArtifactPack::kPacked, {}, {}};
  const FileDescriptor directory =
      open_beneath(root_fd, relative, O_RDONLY | O_DIRECTORY);
  if (directory.get() < 0) {
    // Saved before the message is built, because the calls that build it may change errno.
    const int error_number = errno;
    pack.outcome =
        error_number == ENOENT ? ArtifactPack::kNone : ArtifactPack::kFailed;
    pack.message = "cannot open " + choice.seen_as + ": " +
                   describe_os_error(error_number) +
                   (error_number == ELOOP || error_number == ENOTDIR
                        ? " (links are not followed)"
                        : "");
    return pack;
  }
  std::vector<std::string> names;
  if (choice.named) {
    const std::set<std::string> chosen =
        wanted_names(*choice.named, choice.seen_as + "/");
    names.assign(chosen.begin(), chosen.end());
  } else {
    names = names_in(directory.get());
  }
  // Files cargo named pass whatever their age, since it also reports those that were already up to
  // date. Otherwise an equal time counts as changed: with a limit of 100.5 s, 100.5 passes and
  // 100.4 does not.
  const auto changed_in_time = [&choice](const struct stat& status) {
    if (choice.named) return true;
    const timespec& time = status.st_mtim;
    return time.tv_sec > choice.changed_since.tv_sec ||
           (time.tv_sec == choice.changed_since.tv_sec &&
            time.tv_nsec >= choice.changed_since.tv_nsec);
  };

  ArchiveWriter writer;
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    if (!is_printable_name(name)) {
      pack.notes.push_back(
          "artifact left out, its name holds control "
          "characters: " +
          escape_unprintable(name));
      continue;
    }
    // Type first, so a FIFO planted under an artifact's name is never opened;
    // then the open file's own status, in case the name changed meanwhile.
    struct stat status;
    if (::fstatat(directory.get(), name.c_str(), &status,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || !is_artifact(name, status.st_mode) ||
        !changed_in_time(status))
      continue;
    // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the first check. The
    // size and mode used below come from this second status.
    const FileDescriptor file =
        open_beneath(directory.get(), name, O_RDONLY | O_NONBLOCK);
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 ||
        !S_ISREG(status.st_mode))
      continue;
    // Added up before reading, so a file over the limit is never loaded. With a limit of 100,
    // sizes 60 and 40 pass, while 60 and 50 stop at 110 and nothing is written.
    total += static_cast<std::uint64_t>(status.st_size);
    if (total > max_bytes) {
      pack.outcome = ArtifactPack::kTooLarge;
      pack.message = "the artifacts take more than the limit of " +
                     std::to_string(max_bytes) +
                     " bytes (--max-artifacts), counting apparent sizes";
      return pack;
    }
    Bytes contents;
    if (const int error_number = read_to_end(file.get(), contents)) {
      pack.outcome = ArtifactPack::kFailed;
      pack.message = "cannot read " + choice.seen_as + "/" +
                     escape_unprintable(name) + ": " +
                     describe_os_error(error_number);
      return pack;
    }
    // What was read counts, should the file have grown since its status.
    if (contents.size() > static_cast<std::size_t>(status.st_size)) {
      // Growth would escape the limit, as `total` counted only the earlier size.
      pack.outcome = ArtifactPack::kFailed;
      pack.message = choice.seen_as + "/" + escape_unprintable(name) +
                     " changed while it was read";
      return pack;
    }
    // The mask drops the setuid, setgid and sticky bits: 04755 is stored as a regular file with
    // 0755.
    writer.add(profile + "/" + name, std::move(contents),
               static_cast<std::uint16_t>(S_IFREG | (status.st_mode & 0777)));
  }
  if (writer.size() == 0) {
    pack.outcome = ArtifactPack::kNone;
    pack.message =
        "the build left no executables or libraries in " + choice.seen_as;
    return pack;
  }

  // The temporary file sits beside the archive, so the rename stays within one directory and
  // replaces an older archive in one step.
  std::filesystem::path temporary = archive;
  temporary += ".new";
  FileDescriptor out(
      ::open(temporary.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool written = out.get() >= 0;
  int error_number = written ? 0 : errno;
  // After the first failed write the remaining pieces are ignored, which keeps that write's errno
  // for the message.
  writer.finish(std::time(nullptr), [&](ByteView piece) {
    if (written && !write_all(out.get(), piece)) {
      written = false;
      error_number = errno;
    }
  });
  // Flushed before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (written && ::fsync(out.get()) != 0) {
    written = false;
    error_number = errno;
  }
  out.reset();
  std::error_code renamed;
  if (written) std::filesystem::rename(temporary, archive, renamed);
  if (!written || renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    pack.outcome = ArtifactPack::kFailed;
    pack.message =
        "cannot write " + archive.string() + ": " +
        (renamed ? renamed.message() : describe_os_error(error_number));
  }
  return pack;
}

}  // namespace brax::server
