/*
 * Follows each job through its events in open_, one account per id, created by whichever event
 * names the job first. Events change the account under mutex_, then hand a copy or the moved-out
 * account to the store and the log once the lock is released, so slow output holds up no other
 * event. An account with a result leaves open_ in the same step that claims it for its log line,
 * which keeps the line from being written twice. A succeeded build stays open until downloaded()
 * or settle() closes it.
 */
#include "server/ops/job_ledger.h"

#include <nlohmann/json.hpp>

namespace brax::server {
namespace {

double seconds_between(Clock::time_point from, Clock::time_point to) {
  // The zero time point stands for an event that never happened: a job that ends without having
  // started reports 0 seconds, not the time since the epoch. A clock that stepped back gives 0
  // too, so no negative duration reaches the histograms.
  if (from == Clock::time_point{} || to < from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

// Whole milliseconds: enough for a log, and short.
double rounded(double seconds) {
  // Adding 0.5 before the truncating cast rounds to the nearest millisecond for values of zero or
  // more: 1.2346 becomes 1235.1, then 1235, then 1.235.
  return static_cast<double>(static_cast<std::int64_t>(seconds * 1000 + 0.5)) /
         1000;
}

}  // namespace

std::string job_line(const JobAccount& job) {
  // nlohmann's default object sorts its keys by name, so the written line does not follow the
  // order given here.
  const nlohmann::json line = {
      {"event", "job"},
      {"id", job.id},
      {"owner", job.owner},
      {"package", job.package},
      {"target", job.target.empty() ? "host" : job.target},
      {"toolchain", job.toolchain},
      {"executor", job.executor},
      {"queue_seconds", rounded(job.queue_seconds)},
      {"build_seconds", rounded(job.build_seconds)},
      {"bytes_up", job.bytes_up},
      {"bytes_down", job.bytes_down},
      {"cache", job.cache_warm ? "warm" : "cold"},
      {"result", job.result},
      {"reason", job.reason}};
  // ASCII only: a package name's C1 or bidirectional characters arrive as
  // \u escapes, never raw on the operator's terminal.
  return line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

JobLedger::JobLedger(ServiceMetrics& metrics, JobStore& store,
                     std::string target, std::string toolchain,
                     std::function<void(const std::string&)> write_line,
                     std::map<std::string, std::string> toolchains)
    : metrics_(metrics),
      store_(store),
      target_(std::move(target)),
      toolchain_(std::move(toolchain)),
      toolchains_(std::move(toolchains)),
      write_line_(std::move(write_line)) {}

// operator[] makes an empty account for an unknown id, and the empty id field marks it as new;
// later events find it filled and keep its first submission time. The reference stays valid while
// other jobs come and go, but only until this entry is erased.
JobAccount& JobLedger::account_locked(const std::string& id) {
  JobAccount& account = open_[id];
  if (account.id.empty()) {
    account.id = id;
    account.target = target_;
    account.toolchain = toolchain_;
    account.submitted = Clock::now();
  }
  return account;
}

void JobLedger::describe_locked(JobAccount& account, const JobRecord& job) {
  account.owner = job.owner;
  account.package = job.package;
  // A job that names no target keeps the ledger's default, already set by account_locked().
  if (!job.target.empty()) account.target = job.target;
  const auto label = toolchains_.find(job.toolchain);
  account.toolchain = label == toolchains_.end() ? toolchain_ : label->second;
}

void JobLedger::submitted(const std::string& id, std::uint64_t bytes) {
  metrics_.add_upload_bytes(bytes);
  std::optional<JobAccount> done;
  {
    MutexLock lock(mutex_);
    JobAccount& account = account_locked(id);
    account.bytes_up = bytes;
    // Refused while its upload was answered: done with now.
    if (!account.result.empty()) {
      // Moved out before the erase, which destroys the object that account refers to.
      done = std::move(account);
      open_.erase(id);
    }
  }
  if (done) write_line_(job_line(*done));
}

void JobLedger::started(const JobRecord& job) {
  double wait = 0;
  {
    MutexLock lock(mutex_);
    JobAccount& account = account_locked(job.id);
    describe_locked(account, job);
    account.executor = job.executor;
    account.started = Clock::now();
    // The store's submission time wins over the moment this ledger first saw the job. For a job
    // submitted at 12:00:00 and taken at 12:00:40 after a restart, the wait is 40 seconds rather
    // than 0.
    if (job.submitted != Clock::time_point{}) account.submitted = job.submitted;
    wait = seconds_between(account.submitted, account.started);
    account.queue_seconds = wait;
  }
  metrics_.observe_queue_wait(wait);
}

void JobLedger::ended(const JobRecord& job, bool succeeded, bool cache_warm) {
  std::optional<JobAccount> done;
  JobAccount kept;
  double built = 0;
  std::string result;
  {
    MutexLock lock(mutex_);
    JobAccount& account = account_locked(job.id);
    // A job of an earlier start ends here without having started.
    describe_locked(account, job);
    // With no started() seen, account.started is still zero and the build time comes out as 0.
    account.ended = Clock::now();
    built = account.build_seconds =
        seconds_between(account.started, account.ended);
    account.cache_warm = cache_warm;
    // The erase stands first so that it runs even when job.cancelled is set; the other way round,
    // the short circuit would leave the id in cancelled_ for good.
    const bool cancelled = cancelled_.erase(job.id) > 0 || job.cancelled;
    result = account.result = cancelled   ? "cancelled"
                              : succeeded ? "succeeded"
                                          : "failed";
    account.reason = succeeded && !cancelled ? std::string() : job.reason;
    // Copied while the account is still whole: the move below empties it, and the recent builds
    // and metrics need its fields after the lock is gone.
    kept = account;
    if (!succeeded) {
      done = std::move(account);
      open_.erase(job.id);
    }
  }
  keep_recent(kept);
  metrics_.count_build(kept.target, result);
  metrics_.observe_build(built);
  metrics_.count_cache(cache_warm);
  if (done) write_line_(job_line(*done));
}

void JobLedger::refused(const JobRecord& job) {
  JobAccount kept;
  {
    MutexLock lock(mutex_);
    JobAccount& account = account_locked(job.id);
    describe_locked(account, job);
    account.ended = Clock::now();
    account.result = "failed";
    account.reason = job.reason;
    // The account stays in open_ with its result set, which is what submitted() looks for to write
    // the line with the upload's size in it.
    kept = account;
  }
  keep_recent(kept);
  metrics_.count_build(kept.target, "failed");
}

void JobLedger::cancelled(const std::string& id, const JobRecord* queued,
                          const std::string& reason) {
  std::optional<JobAccount> done;
  {
    MutexLock lock(mutex_);
    // A null record means the job is running: only its id is noted, and ended() turns the mark
    // into the result. Counting it here as well would count the build twice.
    if (!queued) {
      cancelled_.insert(id);
      return;
    }
    JobAccount& account = account_locked(id);
    describe_locked(account, *queued);
    account.ended = Clock::now();
    // The job never started, so its whole life up to the cancellation is queue time.
    account.queue_seconds = seconds_between(account.submitted, account.ended);
    account.result = "cancelled";
    account.reason = reason;
    done = std::move(account);
    open_.erase(id);
  }
  keep_recent(*done);
  metrics_.count_build(done->target, "cancelled");
  write_line_(job_line(*done));
}

void JobLedger::downloaded(const std::string& id, std::uint64_t bytes) {
  metrics_.add_download_bytes(bytes);
  std::optional<JobAccount> done;
  {
    MutexLock lock(mutex_);
    const auto found = open_.find(id);
    // No open account means the line is already written or the job was never seen; the bytes still
    // count in the metrics above.
    if (found == open_.end()) return;
    found->second.bytes_down = bytes;
    done = std::move(found->second);
    open_.erase(found);
  }
  write_line_(job_line(*done));
}

void JobLedger::settle(const std::set<std::string>& kept) {
  std::vector<JobAccount> done;
  {
    MutexLock lock(mutex_);
    // A job not yet built is dropped once it is gone from the store; the
    // minute covers an upload noted before the store's snapshot was taken.
    const Clock::time_point settled = Clock::now() - std::chrono::minutes(1);
    for (auto it = open_.begin(); it != open_.end();) {
      if (kept.count(it->first) > 0) {
        ++it;
      } else if (!it->second.result.empty()) {
        // A job with a result gets its line even though nobody fetched it; one without a result,
        // in the branch below, is dropped silently.
        done.push_back(std::move(it->second));
        it = open_.erase(it);
      } else if (it->second.submitted < settled) {
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const JobAccount& job : done) write_line_(job_line(job));
}

void JobLedger::keep_recent(const JobAccount& account) {
  store_.record_build({account.id, account.owner, account.package,
                       account.result, account.reason, account.queue_seconds,
                       account.build_seconds, account.cache_warm, account.ended,
                       account.target, account.toolchain});
}

std::vector<BuildRecord> JobLedger::recent() const {
  return store_.recent_builds();
}

}  // namespace brax::server
