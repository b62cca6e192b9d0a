// One build as every executor runs it: its sandbox worked out from the
// server's settings and the job's environment, its cgroup, its limits checked
// while it runs, and its output and the server's own lines handed on as they
// come. The local executor calls it in the server; on a Slurm node,
// `brax_server run-build` calls it, so both run the same confined build.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/build/build_runner.h"
#include "server/build/sandbox.h"

namespace brax::server {

struct BuildSettings {
  // The build as one argv, run in the job directory.
  std::vector<std::string> command;
  std::chrono::milliseconds time_limit;
  SandboxSettings sandbox;
  BuildIdentity identity;
  // Disk the jobs directory may take in all, bytes; 0 for no budget.
  std::uint64_t disk_budget = 0;
  // Host directories a sandboxed build sees read-only at the same path (a
  // crates directory, a toolchain outside /usr).
  std::vector<std::filesystem::path> read_only;
};

// Where a build's text goes: what the build prints, and the server's own
// lines about it (whole lines, each ending in a newline).
struct BuildOutput {
  std::function<void(std::string_view)> output;
  std::function<void(std::string_view)> note;
};

// Runs settings.command for the job in `job_directory` with the NAME=value
// entries of `environment` added (CARGO_TARGET_DIR and CARGO_HOME name cache
// directories, bound writable): in the sandbox as settings.identity, or
// unconfined with a warning note under --sandbox none. Notes the command
// line first. The job directory and the cache directories are handed to the
// build user. Stops the build past settings.time_limit, once `stop` is set,
// over the per-job disk quota or the disk budget, or past its CPU time.
BuildResult run_sandboxed_build(const BuildSettings& settings,
                                const std::filesystem::path& job_directory,
                                const std::vector<std::string>& environment,
                                const std::atomic<bool>& stop,
                                const BuildOutput& output);

}  // namespace brax::server
