// The bounded set of threads that take queued jobs from the store and hand
// them to the executor one at a time each, each in its warm build cache, and
// follow again the builds an executor kept running across a restart.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/cache/build_cache.h"
#include "server/cache/cached_build.h"
#include "server/crates/crate_intake.h"
#include "server/executors/executor.h"
#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_store.h"
#include "server/layers/layer_store.h"
#include "server/mutex.h"
#include "server/provenance/job_provenance.h"

namespace brax::server {

// Told of each build as it starts and ends (on the worker's thread), for the
// operator's view; either may be empty.
struct BuildEvents {
  std::function<void(const JobRecord& job)> started;
  // `cache_warm`: the build found its warm cache.
  std::function<void(const JobRecord& job, bool succeeded, bool cache_warm)>
      ended;
};

// The build setup of each (target, toolchain) a job may be planned with,
// by JobRecord::target and JobRecord::toolchain.
using BuildSetups = std::map<std::pair<std::string, std::string>, CacheSetup>;

class WorkerPool {
 public:
  // Starts `workers` threads at once; each job builds with the setup of
  // its target and toolchain in `setups` (one the server no longer has
  // fails the job); they take the `resumed` jobs (running
  // builds of an earlier start) before any queued one. With an `intake`,
  // each new job's locked crates are taken in and sealed before its build,
  // and a job whose crates cannot be had fails there. A build that fails
  // while `reserve` finds the disk full says so in its log. With a
  // `provenance`, each successful build's record is signed into its
  // artifacts. With `layers`, a sealed job whose build starts cold starts
  // from the shared layer of its dependencies (shared_layer.h).
  WorkerPool(JobStore& store, Executor& executor, BuildCache& cache,
             BuildSetups setups, std::vector<JobRecord> resumed, int workers,
             const DiskReserve& reserve, CrateIntake* intake = nullptr,
             BuildEvents events = {},
             const ProvenanceSetup* provenance = nullptr,
             LayerStore* layers = nullptr);
  // Shuts the store down, stops running builds (an executor whose builds
  // outlive the server leaves them running) and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Stops the build of an abandoned job, already removed from the store; its
  // worker deletes the directory.
  void stop_build(const std::string& id);

 private:
  // A worker thread's body: takes jobs until the store shuts down. What a
  // build throws fails that job (fail_job); the thread goes on.
  void work();
  void build(const JobRecord& job);
  // Ends `job` as failed with `reason` in its log, after its build threw.
  void fail_job(const JobRecord& job, const std::string& reason);

  JobStore& store_;
  Executor& executor_;
  BuildCache& cache_;
  const BuildSetups setups_;
  const DiskReserve& reserve_;
  CrateIntake* const intake_;                // may be null
  const ProvenanceSetup* const provenance_;  // may be null
  LayerStore* const layers_;                 // may be null
  const BuildEvents events_;
  // Guards resumed_, running_ and shutting_down_ GUARDED_BY(mutex_); held for
  // no I/O.
  Mutex mutex_;
  std::deque<JobRecord> resumed_ GUARDED_BY(mutex_);
  // The stop switches of the builds running now, by job id.
  std::map<std::string, StopSwitch*> running_ GUARDED_BY(mutex_);
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brax::server
