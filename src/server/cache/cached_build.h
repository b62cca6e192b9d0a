// A job's build in its warm cache: the entry of the job's owner, project and
// target is leased for the build, the uploaded sources get the times that
// keep the entry's compiled output valid, cargo's settings are written
// beside the project (never where a build can write), and the executor
// builds with the entry's target directory as cargo's. The artifacts are
// packed by the build step itself (sandboxed_build.h), so nothing is copied
// out of the entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/cache/build_cache.h"
#include "server/jobs/job_store.h"
#include "server/sandbox/build_runner.h"
#include "server/sandbox/sandboxed_build.h"

namespace brax::server {

// What every build gets besides its command.
struct CacheSetup {
  std::vector<std::string> environment;  // NAME=value: the toolchain's
  // cargo's settings (TOML) for every build, shown read-only as the cargo
  // home's config.toml; "" for none. A setting of one job's only (another
  // source replacement directory, say) is appended to it for that job.
  std::string cargo_config;
  std::string target;   // the job's target triple; "" for the host
  std::string profile;  // the artifacts come from its output directory
  // The toolchain's name ("" for the default): with the target, part of the
  // cache entry's key, since another compiler's output is of no use.
  std::string toolchain;
  // A toolchain other than the default: its build command and directories
  // shown read-only (JobBuild's).
  std::vector<std::string> command;
  std::vector<std::filesystem::path> read_only;
  // The whole build command the job runs with this setup (its toolchain's
  // cargo); empty when the operator gave a command of their own, which no
  // shared layer can stand in for.
  std::vector<std::string> cargo_command;
  // What identifies the compiler beyond its name: rustc's release and
  // commit, and where cargo and rustc are.
  std::string compiler;
};

// What tells one project from another of the same package name: a digest of
// the paths of its Cargo.toml files and the package names they declare,
// read beneath `project` without following links (target/ left out). The
// same tree always gives the same text. Nothing should the digest fail.
std::optional<std::string> project_fingerprint(
    const std::filesystem::path& project);

// Runs `build` (an executor's build of `job_build`) for `job` in its cache
// entry: cargo_config in the job's cargo settings, the entry as the build's
// cache. Returns what `build` returned. A cache that cannot be prepared (its
// source times not restored) is emptied and the build runs cold, with a
// line in the job's log. *cache_warm, when given, tells whether the build
// found its entry warm (an earlier build's source times). A build that
// starts cold gets an empty target directory, which `start_cold` (when
// given) may fill first: its argument is the entry's directory.
std::optional<BuildResult> build_in_cache(
    const JobRecord& job, JobStore& store, BuildCache& cache,
    const CacheSetup& setup,
    const std::function<std::optional<BuildResult>(const JobBuild& job_build)>&
        build,
    bool* cache_warm = nullptr,
    const std::function<void(const std::filesystem::path& entry)>& start_cold =
        nullptr);

}  // namespace brax::server
