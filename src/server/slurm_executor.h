// The Slurm executor: each build becomes a Slurm batch job (sbatch
// --parsable), followed with squeue until it ends and cancelled with scancel.
// The job's directory and its output file are on the state directory, which
// every node must share; the output is copied into the job's log as it grows,
// from the offset the job record keeps, so a restarted server goes on where
// the last one stopped reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/executor.h"

namespace brax::server {

struct SlurmSettings {
  std::string partition;  // empty: the cluster's default
  std::string account;    // empty: the user's default
  std::uint64_t memory;   // bytes, --mem
  int cpus;               // -c
  // Batch scripts, output and exit-status files, on the shared file system.
  std::filesystem::path directory;
  // How often a running job's output and state are looked at.
  std::chrono::milliseconds poll_interval{200};
};

// Builds `build.command` as Slurm jobs. Creates settings.directory (fatal
// stop when it cannot).
std::unique_ptr<Executor> make_slurm_executor(BuildSettings build,
                                              SlurmSettings slurm);

}  // namespace brax::server
