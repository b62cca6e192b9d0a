// What runs a job's build: a process on this machine (local) or a job on a
// Slurm cluster. The worker pool hands each running job to one executor and
// records how the build ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sandbox/build_runner.h"
#include "server/sandbox/sandbox.h"
#include "server/sandbox/sandboxed_build.h"
#include "server/jobs/job_store.h"

namespace brax::server {

// Set by the server while a build runs: `requested` to end it, with
// `shutting_down` also set when the reason is the server stopping rather than
// a job nobody asks about.
struct StopSwitch {
  std::atomic<bool> requested{false};
  std::atomic<bool> shutting_down{false};
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Its name in the job records: "local" or "slurm".
  virtual std::string_view name() const = 0;

  // Whether a build it started before the server restarted is still there to
  // be followed (true for Slurm; a local build dies with the server).
  virtual bool outlives_server() const = 0;

  // Runs the build of the running `job` as `job_build` describes it (with
  // run_sandboxed_build, here or on a node), or follows it again when
  // job.handle is set (one started before a restart), feeding its output to
  // the job's log in `store`. Returns how it ended; nothing when the server
  // shuts down and the build is left to finish on its own, to be followed
  // after the next start.
  virtual std::optional<BuildResult> build(const JobRecord& job,
                                           JobStore& store,
                                           const StopSwitch& stop,
                                           const JobBuild& job_build) = 0;
};

// Builds with run_sandboxed_build on this machine.
std::unique_ptr<Executor> make_local_executor(BuildSettings settings);

}  // namespace brax::server
