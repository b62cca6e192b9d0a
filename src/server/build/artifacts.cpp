/*
 * Picks the build products out of a directory and either copies them to another directory or packs
 * them into a ZIP archive in memory. Both ways look at direct children only, take regular files
 * alone and share one test for what counts as a product. The copy works by path, while the archive
 * is built through directory descriptors opened step by step.
 */
#include "server/build/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "fun_zip/archive_writer.h"

namespace brax::server {
namespace {

// The comparison is strict, so a file named just ".a" does not count as a library.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() > suffix.size() && text.ends_with(suffix);
}

// Reads a regular file without following a link at its name; its status
// goes to `status`. Nothing, with errno set, when that fails.
std::optional<Bytes> read_regular_file(int directory_fd, const char* name,
                                       struct stat* status) {
  FileDescriptor file(
      ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The status is taken from the opened file, so it describes the very file whose bytes are read.
  if (file.get() < 0 || ::fstat(file.get(), status) != 0) return std::nullopt;
  Bytes contents;
  if (const int error_number = read_to_end(file.get(), contents)) {
    errno = error_number;
    return std::nullopt;
  }
  return contents;
}

}  // namespace

// Any one execute bit is enough: 0744 passes, 0644 does not. Directories often carry these bits
// too, so callers check for a regular file first.
bool is_artifact(const std::string& file_name, unsigned mode) {
  static constexpr std::array<std::string_view, 5> kLibraryExtensions = {
      ".so", ".a", ".rlib", ".dylib", ".dll"};
  for (std::string_view extension : kLibraryExtensions)
    if (ends_with(file_name, extension)) return true;
  return (mode & 0111) != 0;
}

bool copy_artifacts(const std::filesystem::path& from,
                    const std::filesystem::path& to, std::string* error) {
  std::error_code failure;
  if (!std::filesystem::is_directory(from, failure)) return true;
  for (std::filesystem::directory_iterator list(from, failure), end;
       !failure && list != end; list.increment(failure)) {
    const std::string name = list->path().filename().string();
    struct stat status;
    if (::lstat(list->path().c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode) || !is_artifact(name, status.st_mode))
      continue;
    // Done only once a product is found, so `to` is not created when there is nothing to copy.
    std::filesystem::create_directories(to, failure);
    if (!failure)
      std::filesystem::copy_file(
          list->path(), to / name,
          std::filesystem::copy_options::overwrite_existing, failure);
    if (failure) {
      *error = "cannot copy " + list->path().string() + " to " + to.string() +
               ": " + failure.message();
      return false;
    }
  }
  // Copy failures have returned from inside the loop, so an error left here comes from listing.
  if (failure) {
    *error = "cannot list " + from.string() + ": " + failure.message();
    return false;
  }
  return true;
}

std::optional<Bytes> zip_artifacts(
    const std::filesystem::path& project_directory, const std::string& profile,
    std::string* error) {
  // The build owns target/: either step may be a link it planted to lead
  // the server into another job's files or its own keys, so neither is
  // followed.
  FileDescriptor project(
      ::open(project_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileDescriptor target(
      ::openat(project.get(), "target",
               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW covers only the last component of a path, hence one open per step. If an earlier
  // step failed, its negative descriptor makes the next one fail too, and a single check below is
  // enough.
  const int profile_fd =
      ::openat(target.get(), profile.c_str(),
               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  Directory directory(profile_fd >= 0 ? ::fdopendir(profile_fd) : nullptr);
  // fdopendir takes over the descriptor only when it succeeds.
  if (profile_fd >= 0 && !directory) ::close(profile_fd);
  if (!directory) {
    *error = "the build left no target/" + profile + " directory";
    return std::nullopt;
  }
  ArchiveWriter archive;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string name = entry->d_name;
    struct stat status;
    if (::fstatat(::dirfd(directory.get()), name.c_str(), &status,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || !is_artifact(name, status.st_mode))
      continue;
    std::optional<Bytes> contents =
        read_regular_file(::dirfd(directory.get()), name.c_str(), &status);
    if (!contents) {
      // Saved first, as building the message may change errno.
      const int error_number = errno;
      *error = "cannot read target/" + profile + "/" + name + ": " +
               describe_os_error(error_number);
      return std::nullopt;
    }
    // The mode comes from the file as opened, with its type added: 0755 is stored as 0100755.
    archive.add(profile + "/" + name, std::move(*contents),
                static_cast<std::uint16_t>(S_IFREG | (status.st_mode & 07777)));
  }
  if (archive.size() == 0) {
    *error = "the build left no executables or libraries in target/" + profile;
    return std::nullopt;
  }
  return archive.finish(std::time(nullptr));
}

}  // namespace brax::server
