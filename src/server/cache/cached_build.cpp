/*
 * Works out which cache entry a job may use, holds it for the length of the build and decides
 * whether that build starts warm or cold. The key combines owner, package, target with toolchain,
 * and a digest over the project's manifests. Source times are restored before the executor runs,
 * and a failed restore empties the entry, so stale output is not paired with wrong times. A
 * failure while preparing ends in kNotStarted without calling `build`.
 */
#include "server/cache/cached_build.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/cache/source_times.h"
#include "server/digest/sha256.h"
#include "server/outcome.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/job_files.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {
namespace {

// Manifests larger than this are not read for their package name.
constexpr off_t kLargestManifest = 1 << 20;

// The `name` of the [package] table of a Cargo.toml, or "" (a virtual
// workspace, or a layout this simple reading does not follow).
std::string package_name(std::string_view manifest) {
  // Set by the latest table header, so a `name` under [dependencies] or [package.metadata] is
  // passed over. From "[package]", then "name = \"app\"", the result is app.
  bool in_package = false;
  std::size_t start = 0;
  while (start < manifest.size()) {
    std::size_t end = manifest.find('\n', start);
    if (end == std::string_view::npos) end = manifest.size();
    std::string_view line = manifest.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    if (line.starts_with("[")) {
      in_package = line.starts_with("[package]");
      continue;
    }
    if (!in_package || !line.starts_with("name")) continue;
    const std::size_t open = line.find('"');
    // Without a first quote `close` is npos too, and the loop moves on to the next line.
    const std::size_t close =
        open == std::string_view::npos ? open : line.find('"', open + 1);
    if (close != std::string_view::npos)
      return std::string(line.substr(open + 1, close - open - 1));
  }
  return "";
}

}  // namespace

std::optional<std::string> project_fingerprint(
    const std::filesystem::path& project) {
  // Sorted, so the order in which the directories list their files cannot change the digest.
  std::set<std::string> manifests;
  const FileDescriptor top = open_directory(project.string());
  if (top.get() >= 0)
    walk_beneath(top.get(), [&manifests](int parent, const std::string& name,
                                         const std::string& relative,
                                         const struct stat& status) {
      // Only the top-level target is left out; one at crates/target is still walked.
      if (S_ISDIR(status.st_mode)) return relative != "target";
      if (name != "Cargo.toml" || !S_ISREG(status.st_mode) ||
          status.st_size > kLargestManifest)
        return false;
      // O_NONBLOCK keeps the open from hanging should the listed file have become a FIFO since.
      // Type and size are checked again on the descriptor for the same reason.
      const FileDescriptor file =
          open_beneath(parent, name, O_RDONLY | O_NONBLOCK);
      Bytes contents;
      struct stat opened;
      if (file.get() >= 0 && ::fstat(file.get(), &opened) == 0 &&
          S_ISREG(opened.st_mode) && opened.st_size <= kLargestManifest)
        read_to_end(file.get(), contents);
      // A path cannot hold a NUL, so path and name never run together. A manifest that could not
      // be read still counts by its path, with an empty name.
      manifests.insert(relative + '\0' +
                       package_name(as_text(ByteView(contents))));
      return false;
    });
  // A project without manifests gets the digest of the empty text, so an empty optional only means
  // that SHA-256 failed.
  std::string text;
  for (const std::string& manifest : manifests) text += manifest + '\n';
  return sha256_hex(as_bytes(text));
}

std::optional<BuildResult> build_in_cache(
    const JobRecord& job, JobStore& store, BuildCache& cache,
    const CacheSetup& setup,
    const std::function<std::optional<BuildResult>(const JobBuild& job_build)>&
        build,
    bool* cache_warm,
    const std::function<void(const std::filesystem::path& entry)>& start_cold) {
  const std::filesystem::path project = project_directory(job.directory);
  // Without client authentication the owner is empty for every job, and all
  // clients share the caches of a project.
  std::unique_ptr<CacheLease> lease;
  // Stands when there is no fingerprint, as acquire is then not called to give a reason of its
  // own.
  std::string reason = "cannot fingerprint the project: SHA-256 failed";
  if (const std::optional<std::string> fingerprint =
          project_fingerprint(project))
    lease = cache.acquire(
        {job.owner, job.package,
         setup.toolchain.empty() ? setup.target
                                 : setup.target + "\n" + setup.toolchain,
         *fingerprint},
        job.id, &reason);
  if (!lease)
    return BuildResult{BuildEnd::kNotStarted,
                       "cannot prepare the build cache: " + reason};
  std::string error;
  // Warm: an earlier build of the entry left its source times.
  std::error_code no_record;
  // Must be looked up before restore_source_times, which writes the record itself. A kept entry
  // that was only just made has none yet and counts as cold.
  bool warm = lease->warm() &&
              std::filesystem::exists(lease->source_record(), no_record);
  // Also runs for a kept entry without a record: there is nothing to restore, so it sets fresh
  // times and writes a first record.
  if (lease->warm() &&
      !restore_source_times(project, lease->source_record(), &error)) {
    store.append_log(job.id,
                     "[brax_server] building without the warm cache: " + error,
                     true);
    if (const Outcome cleared = lease->clear(); !cleared.ok())
      return BuildResult{BuildEnd::kNotStarted,
                         "cannot prepare the build cache: " + cleared.reason()};
    warm = false;
  }
  // An entry without source times may still hold what a failed build left:
  // whatever fills it starts from nothing.
  if (!warm && start_cold) {
    if (lease->warm())
      if (const Outcome cleared = lease->clear(); !cleared.ok())
        return BuildResult{
            BuildEnd::kNotStarted,
            "cannot prepare the build cache: " + cleared.reason()};
    start_cold(lease->directory());
  }
  // Set only here, after a failed restore has had its say. The early returns above leave the
  // caller's value untouched.
  if (cache_warm) *cache_warm = warm;
  // The job's own directory is the server's: no build can have put a link
  // here.
  const std::filesystem::path settings = cargo_settings(job.directory);
  if (!setup.cargo_config.empty()) {
    std::ofstream config(settings, std::ios::trunc);
    config << setup.cargo_config;
    // Closing first flushes the buffer, so the check below also catches a write that fails late,
    // as on a full disk.
    config.close();
    if (!config)
      return BuildResult{
          BuildEnd::kNotStarted,
          "cannot write the cargo configuration " + settings.string()};
  }

  JobBuild job_build;
  job_build.job_directory = job.directory;
  job_build.environment = setup.environment;
  job_build.cache_entry = lease->directory();
  job_build.artifact_directory =
      output_directory("", setup.target, setup.profile).string();
  job_build.profile = setup.profile;
  job_build.command = setup.command;
  job_build.read_only = setup.read_only;
  // The lease is still in scope here, so the entry is released only once `build` has returned.
  return build(job_build);
}

}  // namespace brax::server
