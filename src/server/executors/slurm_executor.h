// The Slurm executor: each build becomes a Slurm batch job (sbatch
// --parsable), followed with squeue until it ends and cancelled with scancel.
// The batch job runs `brax_server run-build` on its node: the same sandboxed
// build a local executor runs, so the program, the build user, bubblewrap
// and the toolchain must be there on every node. The job's directory, its
// output and its result file are on the state directory, which every node
// must share; the output is copied into the job's log as it grows, from the
// offset the job record keeps, so a restarted server goes on where the last
// one stopped reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/executors/executor.h"

namespace brax::server {

struct SlurmSettings {
  std::string partition;  // empty: the cluster's default
  std::string account;    // empty: the user's default
  std::uint64_t memory;   // bytes, --mem
  int cpus;               // -c
  // Batch scripts, output and exit-status files, on the shared file system.
  std::filesystem::path directory;
  // brax_server as the nodes find it (they run its run-build command).
  std::filesystem::path program;
  // How often a running job's output and state are looked at.
  std::chrono::milliseconds poll_interval{200};
};

// Builds `build.command` as Slurm jobs. Creates settings.directory (fatal
// stop when it cannot).
std::unique_ptr<Executor> make_slurm_executor(BuildSettings build,
                                              SlurmSettings slurm);

// For a server that no longer runs its builds on Slurm: cancels the Slurm
// job of `job` (its recorded handle, else the job submitted under its name),
// waits until it has left its node (30 s at most) and removes its files from
// `directory`. Returns the Slurm job id, "" when there was none.
std::string cancel_slurm_job(const JobRecord& job,
                             const std::filesystem::path& directory);

}  // namespace brax::server
