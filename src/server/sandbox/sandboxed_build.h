// One build as every executor runs it: its sandbox worked out from the
// server's settings and the job's environment, a user of the build pool, its
// cgroup, its limits checked while it runs, its output and the server's own
// lines handed on as they come, and after a successful build its artifact
// archive packed beside the project. The local executor calls it in the
// server; on a Slurm node, `brax_server run-build` calls it, so both run the
// same confined build and pack the same archive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sandbox/build_runner.h"
#include "server/sandbox/sandbox.h"

namespace brax::server {

// The default of --max-artifacts: room for a large Rust program with its
// debug information, and a few libraries beside it.
inline constexpr std::uint64_t kDefaultMaxArtifacts = std::uint64_t{1} << 30;

struct BuildSettings {
  // The build as one argv, run in the job directory.
  std::vector<std::string> command;
  std::chrono::milliseconds time_limit;
  SandboxSettings sandbox;
  // The build user pool (build_user_pool); empty: builds keep the server's
  // uid. Not carried to a Slurm node, which looks its own pool up.
  std::vector<BuildIdentity> users;
  // Disk the jobs directory may take in all, bytes; 0 for no budget.
  std::uint64_t disk_budget = 0;
  // Host directories a sandboxed build sees read-only at the same path (a
  // crates directory, a toolchain outside /usr).
  std::vector<std::filesystem::path> read_only;
  // The artifact archive's limit, apparent sizes of the files in it.
  std::uint64_t max_artifacts = kDefaultMaxArtifacts;
  // The jobs' seals of locked crates, each named after its job's directory:
  // a build sees its own seal, read-only at kSandboxCrateStore, and nothing
  // else of the crate store. Empty: none.
  std::filesystem::path crate_seals;
};

// One job's build, as the server hands it to an executor.
struct JobBuild {
  // The job's own directory (job_files.h): the project below it is built, the
  // archive and cargo's settings sit beside it.
  std::filesystem::path job_directory;
  std::vector<std::string> environment;  // NAME=value, added
  // A cache entry's directory (the server's): its target/ is the build's
  // target directory. Empty: the project's own target/.
  std::filesystem::path cache_entry;
  // Where cargo leaves the artifacts below the target directory ("release",
  // "<triple>/release"), and the profile that names them in the archive.
  std::string artifact_directory;
  std::string profile;
  // The job's toolchain when it is not the server's default: its build
  // command in place of the settings' (empty: theirs), and its directories
  // shown read-only besides theirs.
  std::vector<std::string> command;
  std::vector<std::filesystem::path> read_only;
};

// `settings` with the job's own command and read-only directories, as
// run_sandboxed_build and a Slurm node's run-build use them.
BuildSettings settings_for_job(const BuildSettings& settings,
                               const JobBuild& job);

// Where a build's text goes: what the build prints, and the server's own
// lines about it (whole lines, each ending in a newline).
struct BuildOutput {
  std::function<void(std::string_view)> output;
  std::function<void(std::string_view)> note;
};

// Runs settings.command for `job`: in the sandbox as a user of the pool (its
// project writable at /job, the cache entry's target directory at
// /job/target, the job's cargo settings read-only as the fresh cargo home's
// config.toml), or unconfined with a warning note under --sandbox none.
// Notes the command line first. cargo's JSON messages are taken out of the
// output. Stops the build past settings.time_limit, once `stop` is set, over
// the per-job disk quota or the disk budget, or past its CPU time. After a
// successful build, packs the artifacts cargo named (all artifacts in the
// output directory when it named none) into artifact_archive(); artifacts
// over settings.max_artifacts, or that cannot be packed, fail the build, and
// none at all only leaves no archive, with a note.
BuildResult run_sandboxed_build(const BuildSettings& settings,
                                const JobBuild& job,
                                const std::atomic<bool>& stop,
                                const BuildOutput& output);

}  // namespace brax::server
