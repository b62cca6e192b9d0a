/*
 * Runs a job's build on this machine, blocking the caller until run_sandboxed_build returns and
 * passing its text to the job's log meanwhile. It returns a result even at shutdown, since no
 * local build is left to follow later.
 */
#include "server/sandbox/sandboxed_build.h"
#include "server/executors/executor.h"

namespace brax::server {
namespace {

class LocalExecutor : public Executor {
 public:
  explicit LocalExecutor(BuildSettings settings)
      : settings_(std::move(settings)) {}

  std::string_view name() const override { return "local"; }
  bool outlives_server() const override { return false; }

  std::optional<BuildResult> build(const JobRecord& job, JobStore& store,
                                   const StopSwitch& stop,
                                   const JobBuild& job_build) override {
    BuildResult result = run_sandboxed_build(
        settings_, job_build, stop.requested,
        {[&](std::string_view text) { store.append_log(job.id, text); },
         [&](std::string_view text) { store.append_log(job.id, text, true); }});
    // Only a build that was really stopped is relabelled; one that ended otherwise during the
    // shutdown keeps its own summary.
    if (result.end == BuildEnd::kStopped && stop.shutting_down)
      result.summary = "stopped: the server shut down";
    return result;
  }

 private:
  const BuildSettings settings_;
};

}  // namespace

std::unique_ptr<Executor> make_local_executor(BuildSettings settings) {
  return std::make_unique<LocalExecutor>(std::move(settings));
}

}  // namespace brax::server
