// The worker pool on a real job store and cache, with an executor that
// throws for some jobs: what escapes a build fails that job with the reason
// in its log, and the same worker goes on to the next job.
#include "server/jobs/worker_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "server/jobs/disk_reserve.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;

// Writes "ran" to the job's log (the proof that the fault's build ran), then
// throws what the job's id names.
class FaultyExecutor : public Executor {
 public:
  std::string_view name() const override { return "local"; }
  bool outlives_server() const override { return false; }
  std::optional<BuildResult> build(const JobRecord& job, JobStore& store,
                                   const StopSwitch&,
                                   const JobBuild& job_build) override {
    store.append_log(job.id, "ran\n");
    if (job.id == "filesystem")
      throw fs::filesystem_error(
          "cannot read", job_build.job_directory,
          std::make_error_code(std::errc::permission_denied));
    if (job.id == "not-an-exception") throw 42;
    return BuildResult{BuildEnd::kSucceeded, "exit status 0"};
  }
};

TEST(WorkerPoolTest, AThrowingBuildFailsItsJobAndTheWorkerGoesOn) {
  struct Case {
    const char* id;
    JobState state;
    std::string in_log;
  };
  const Case kCases[] = {
      {"filesystem", JobState::kFailed,
       "[brax_server] the build failed in the server: filesystem error: "
       "cannot read: Permission denied"},
      {"not-an-exception", JobState::kFailed,
       "[brax_server] the build failed in the server: unknown exception"},
      {"ordinary", JobState::kFinished, "[brax_server] build succeeded"},
  };
  TempDir state;
  DiskReserve reserve(state / "reserve", 4096, 0);
  ASSERT_TRUE(reserve.restore());
  JobStore store(state / "jobs.db", StoreLimits{}, reserve);
  BuildCache cache(state / "cache", 1 << 20);
  FaultyExecutor executor;
  for (const Case& c : kCases) {
    fs::create_directories(state / "jobs" / c.id / "project");
    ASSERT_EQ(store.add(c.id, state / "jobs" / c.id), Refusal::kNone);
  }
  {
    // One worker: the jobs after a fault are built by the same thread.
    WorkerPool pool(store, executor, cache, {{{"", ""}, CacheSetup{}}}, {}, 1,
                    reserve);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store.jobs_in_state(JobState::kQueued).size() +
                   store.jobs_in_state(JobState::kRunning).size() >
               0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    const std::optional<JobView> job = store.peek(c.id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->state, c.state);
    EXPECT_EQ(job->log.rfind("ran\n", 0), 0u) << job->log;
    EXPECT_NE(job->log.find(c.in_log), std::string::npos) << job->log;
    EXPECT_EQ(fs::exists(state / "jobs" / c.id),
              c.state == JobState::kFinished);
  }
}

}  // namespace
}  // namespace brax::server
