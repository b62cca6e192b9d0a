/*
 * Turns a finished build's artifact archive into one that carries its own signed record.
 * seal_build reads the old archive into memory and walks it once, copying entries into a new
 * archive and digesting them on the way, so the statement lists what the new archive holds. The
 * statement is then signed and wrapped, and the envelope is written before the archive is
 * replaced. Both writes go through replace_file, relative to one directory descriptor held open
 * throughout.
 */
#include "server/provenance/build_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <functional>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "fun_zip/archive_writer.h"
#include "server/digest/sha256.h"
#include "server/provenance/dsse.h"
#include "server/sandbox/artifacts.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/job_files.h"

namespace brax::server {
namespace {

constexpr std::string_view kEnvelopeSuffix = ".intoto.jsonl";

// The name becomes part of an entry's path, so dots and slashes must fail: "../x" is refused and
// envelope_entry_name uses "build" instead.
bool is_crate_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  // isalnum is undefined for negative values, hence the cast for bytes above 127.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
      return false;
  return true;
}

// A write may take only part of the bytes, so this goes on with the rest, and it repeats a write
// that a signal interrupted.
bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Replaces `name` in the open directory `directory_fd` with what `write`
// hands its sink, through a temporary file renamed into place.
Outcome replace_file(int directory_fd, const std::string& name,
                     const std::function<void(const ByteSink&)>& write) {
  // A leftover from an interrupted run is removed first, since O_EXCL below refuses a name that
  // exists.
  const std::string temporary = name + ".new";
  ::unlinkat(directory_fd, temporary.c_str(), 0);
  FileDescriptor out =
      open_beneath(directory_fd, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  // Keeps the first error: later steps are skipped once it is set, and pieces still arriving from
  // `write` are dropped.
  int error_number = out.get() >= 0 ? 0 : errno;
  write([&](ByteView piece) {
    if (error_number == 0 && !write_all(out.get(), piece)) error_number = errno;
  });
  // Synced before the rename, so that the final name does not come to point at contents that have
  // not reached the disk.
  if (error_number == 0 && ::fsync(out.get()) != 0) error_number = errno;
  out.reset();
  if (error_number == 0 && ::renameat(directory_fd, temporary.c_str(),
                                      directory_fd, name.c_str()) != 0)
    error_number = errno;
  if (error_number == 0) return Outcome::success();
  ::unlinkat(directory_fd, temporary.c_str(), 0);
  return Outcome::failure("cannot write " + name + ": " +
                          describe_os_error(error_number));
}

}  // namespace

std::string envelope_entry_name(const std::string& profile,
                                const std::string& package) {
  return profile + "/" + (is_crate_name(package) ? package : "build") +
         std::string(kEnvelopeSuffix);
}

Outcome seal_build(const SigningKey& key, const JobFacts& job,
                   const RunFacts& run,
                   const std::filesystem::path& job_directory,
                   SealedBuild* sealed) {
  const FileDescriptor directory = open_directory(job_directory.string());
  if (directory.get() < 0)
    return Outcome::failure("cannot open the job's directory: " +
                            describe_os_error(errno));
  const std::string archive_name =
      artifact_archive(job_directory).filename().string();
  Bytes archive;
  {
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the S_ISREG check then turns
    // it away.
    const FileDescriptor file =
        open_beneath(directory.get(), archive_name, O_RDONLY | O_NONBLOCK);
    struct stat status;
    if (file.get() < 0 && errno == ENOENT) return Outcome::success();
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 ||
        !S_ISREG(status.st_mode))
      return Outcome::failure("cannot open the artifact archive: " +
                              describe_os_error(errno));
    if (const int error_number = read_to_end(file.get(), archive))
      return Outcome::failure("cannot read the artifact archive: " +
                              describe_os_error(error_number));
  }

  std::vector<Subject> subjects;
  std::string digest_failure;
  ArchiveWriter writer;
  std::string error;
  // Returning false leaves an entry out of the new archive. Such an entry is also not added to
  // `subjects`, so the statement does not vouch for it.
  const bool read = writer.add_entries_of(
      archive,
      [&](const std::string& name, std::uint16_t, ByteView contents) {
        if (name.ends_with(kEnvelopeSuffix)) {
          sealed->notes.push_back(
              "left out of the artifacts: " + escape_unprintable(name) +
              " (only the server's own provenance record carries that name)");
          return false;
        }
        const std::optional<std::string> digest = sha256_hex(contents);
        // Only noted here and acted on after the walk, so a subject with an empty digest does not
        // get signed.
        if (!digest) digest_failure = name;
        subjects.push_back({name, digest.value_or("")});
        return true;
      },
      &error);
  // clear() alone keeps the capacity; shrink_to_fit asks for the memory back before the new
  // archive is written.
  archive.clear();
  archive.shrink_to_fit();
  if (!read)
    return Outcome::failure("cannot read the artifact archive: " + error);
  if (!digest_failure.empty())
    return Outcome::failure("cannot digest " +
                            escape_unprintable(digest_failure) +
                            ": SHA-256 failed");

  const std::string statement = provenance_statement(job, run, subjects);
  // The signature covers the payload type together with the statement, so neither can be changed
  // without breaking it.
  const std::optional<Bytes> signature =
      key.sign(as_bytes(dsse_pae(kInTotoPayloadType, statement)));
  if (!signature)
    return Outcome::failure("cannot sign the provenance statement");
  const std::string envelope =
      write_dsse_envelope({std::string(kInTotoPayloadType),
                           statement,
                           {{key.key_id(), *signature}}});

  const std::string envelope_name =
      provenance_envelope(job_directory).filename().string();
  // If this fails, the archive is still the one the build left.
  if (const Outcome written =
          replace_file(directory.get(), envelope_name,
                       [&](const ByteSink& sink) { sink(as_bytes(envelope)); });
      !written.ok())
    return written;
  // 0100644 is octal for a regular file with mode rw-r--r--.
  writer.add(envelope_entry_name(job.profile, job.package),
             Bytes(envelope.begin(), envelope.end()), 0100644);
  if (const Outcome written = replace_file(directory.get(), archive_name,
                                           [&](const ByteSink& sink) {
                                             writer.finish(std::time(nullptr),
                                                           sink);
                                           });
      !written.ok())
    return written;
  // Set only once both files are in place; on a failure it keeps the caller's value.
  sealed->sealed = true;
  sealed->statement_bytes = statement.size();
  return Outcome::success();
}

}  // namespace brax::server
