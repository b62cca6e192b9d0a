// What happened to each job, as operators see it: the times, bytes and cache
// use of its build, counted into the metrics as they happen, written as one
// JSON line to the server's log when the job is done with (its artifacts
// downloaded, its build failed or cancelled, or its record dropped unasked),
// and the last builds kept for the status page in the job database (so they
// outlive a restart). The rest is held in memory only: after a restart, jobs
// of the earlier start report what this start saw of them. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/jobs/job_store.h"
#include "server/mutex.h"
#include "server/ops/metrics.h"

namespace brax::server {

struct JobAccount {
  std::string id;
  std::string owner;
  std::string package;
  std::string target;     // its triple; "" for the host
  std::string toolchain;  // the rustc that built it: release and commit
  std::string executor;   // local or slurm
  double queue_seconds = 0;
  double build_seconds = 0;
  std::uint64_t bytes_up = 0;    // the accepted /compile body
  std::uint64_t bytes_down = 0;  // the /download reply that carried artifacts
  bool cache_warm = false;
  std::string result;  // succeeded, failed or cancelled; "" while building
  std::string reason;  // why it failed or was cancelled, one line
  Clock::time_point submitted{};
  Clock::time_point started{};
  Clock::time_point ended{};
};

// {"event":"job","id":...,"queue_seconds":...} on one line, no line feed.
std::string job_line(const JobAccount& job);

class JobLedger {
 public:
  // Every finished job's line goes to `write_line`, outside any lock; each
  // ended build is kept in `store`'s recent builds. A job shows the
  // toolchain of its name in `toolchains` (toolchain_label's text),
  // `toolchain` for the default and any other, and its own target, `target`
  // when it names none.
  JobLedger(ServiceMetrics& metrics, JobStore& store, std::string target,
            std::string toolchain,
            std::function<void(const std::string&)> write_line,
            std::map<std::string, std::string> toolchains = {});

  // An accepted upload of `bytes`.
  void submitted(const std::string& id, std::uint64_t bytes);
  // A worker took the job; counts its wait since its submission.
  void started(const JobRecord& job);
  // Its build ended (`job` as the store has it then: cancelled, its
  // reason); counts the build. A failed or cancelled job is done with; a
  // succeeded one waits for its download.
  void ended(const JobRecord& job, bool succeeded, bool cache_warm);
  // It failed before any build (its toolchain pins cannot be met; its
  // reason in `job`), while its upload is answered: done with once
  // submitted() counts the upload.
  void refused(const JobRecord& job);
  // The operator cancelled it with `reason`: a queued job (no build) is done
  // with now, a running one ends as cancelled when its build stops.
  void cancelled(const std::string& id, const JobRecord* queued,
                 const std::string& reason);
  // Its artifacts went out in a reply of `bytes`.
  void downloaded(const std::string& id, std::uint64_t bytes);
  // Jobs whose build succeeded but that the store no longer keeps (removed
  // unasked) are done with; `kept` lists the ids the store still holds.
  void settle(const std::set<std::string>& kept);

  // The last builds that ended, newest first, those of earlier starts
  // included.
  std::vector<BuildRecord> recent() const;

 private:
  JobAccount& account_locked(const std::string& id) REQUIRES(mutex_);
  void keep_recent(const JobAccount& account);
  // Takes the job's owner, package, target and toolchain.
  void describe_locked(JobAccount& account, const JobRecord& job)
      REQUIRES(mutex_);

  ServiceMetrics& metrics_;
  JobStore& store_;
  const std::string target_;
  const std::string toolchain_;
  const std::map<std::string, std::string> toolchains_;
  const std::function<void(const std::string&)> write_line_;
  mutable Mutex mutex_;  // guards the two below
  std::map<std::string, JobAccount> open_ GUARDED_BY(mutex_);
  std::set<std::string> cancelled_ GUARDED_BY(mutex_);
};

}  // namespace brax::server
