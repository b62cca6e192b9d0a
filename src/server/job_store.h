// The server's jobs in memory: their state and build log, the queue the
// workers take them from, and the limits on how many may wait or be kept.
// Thread-safe; every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

using Clock = std::chrono::steady_clock;

enum class JobState { kQueued, kRunning, kFinished, kFailed };

// The word a status reply carries: "queued", "running", "finished", "error".
std::string_view state_word(JobState state);

struct Job {
  Job(std::string job_id, std::string job_owner,
      std::filesystem::path job_directory)
      : id(std::move(job_id)),
        owner(std::move(job_owner)),
        directory(std::move(job_directory)) {}
  const std::string id;
  // The identity that submitted the job: its client certificate's subject, or
  // empty without client authentication (then the id alone grants access).
  const std::string owner;
  const std::filesystem::path directory;  // the unpacked project
  // Set when the job is abandoned or the server shuts down; the build runner
  // watches it and kills the build.
  std::atomic<bool> stop_requested{false};

  // Guarded by the store's mutex.
  JobState state = JobState::kQueued;
  std::string log;
  bool log_truncated = false;
  Clock::time_point last_contact = Clock::now();
};

// Removes a job's directory (or the whole jobs directory) with everything in
// it. Failures are ignored: the jobs directory is cleared again at the next
// start.
void remove_directory(const std::filesystem::path& directory);

enum class Refusal { kNone, kQueueFull, kTooManyJobs };

struct JobView {
  JobState state;
  std::string log;
};

enum class DownloadCheck { kUnknown, kNotFinished, kFailed, kReady };

struct StoreLimits {
  std::size_t max_log = 8u << 20;
  int max_queued = 16;
  int max_jobs = 64;
};

class JobStore {
 public:
  explicit JobStore(StoreLimits limits) : limits_(limits) {}

  // Whether one more job would be accepted now.
  Refusal room_for_job() const;

  // Queues `job`, or refuses it when the queue or the store is full.
  Refusal add(std::shared_ptr<Job> job);

  // Blocks until a job is queued, marks it running and returns it; nothing
  // once shut_down() was called.
  std::shared_ptr<Job> next_job();

  // Appends build output, keeping at most max_log bytes; the first text that
  // does not fit is cut and followed by one marker line, later output is
  // dropped. A `note` (the server's own lines) is always appended, on a line
  // of its own.
  void append_log(Job& job, std::string_view text, bool note = false);

  // Marks a running job finished or failed. Returns false when the job was
  // removed from the store meanwhile (abandoned), so its directory is the
  // caller's to delete.
  bool finish(Job& job, bool succeeded);

  // State and whole log of a job, counting as contact; nothing when unknown.
  // A job of another owner is unknown to `owner`, exactly as a missing one.
  std::optional<JobView> poll(const std::string& id, const std::string& owner);

  // A finished job of `owner` is removed from the store and handed over for
  // its artifacts; otherwise nothing, with the reason in *check (kUnknown
  // for another owner's job).
  std::shared_ptr<Job> take_finished(const std::string& id,
                                     const std::string& owner,
                                     DownloadCheck* check);

  // Removes the jobs nobody asked about since `now - idle`. Running ones are
  // told to stop (their worker deletes their directory); the directories of
  // the others are returned for the caller to delete.
  std::vector<std::filesystem::path> expire(Clock::time_point now,
                                            Clock::duration idle);

  // Wakes every waiting worker for good and tells running builds to stop.
  void shut_down();

 private:
  const StoreLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool shut_down_ = false;
};

}  // namespace brax::server
