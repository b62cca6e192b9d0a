// The server's jobs, kept in an SQLite database in the state directory: their
// state, build log, directory and executor handle, the queue the workers take
// them from, and the limits on how many may wait or be kept. Every change is
// written through at once, so a server killed at any point finds every
// accepted job again when it starts. The database is the only record; nothing
// about a job is kept in memory beside it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

// Wall-clock time: the database outlives the process.
using Clock = std::chrono::system_clock;

enum class JobState { kQueued, kRunning, kFinished, kFailed };

// The word a status reply carries: "queued", "running", "finished", "error".
std::string_view state_word(JobState state);

// One job's row, without its log.
struct JobRecord {
  std::string id;
  // The identity that submitted the job: its client certificate's subject,
  // or empty without client authentication (then the id alone grants
  // access).
  std::string owner;
  // The package name it was submitted with; with the owner and the target,
  // it picks the job's build cache.
  std::string package;
  JobState state = JobState::kQueued;
  std::filesystem::path directory;  // the unpacked project
  std::string executor;             // what runs its build: "local", "slurm"
  std::string handle;  // the executor's name for the build (a Slurm job id)
  // Bytes of the executor's output file already copied into the log.
  std::uint64_t log_offset = 0;
};

// Removes a job's directory with everything in it. Failures are ignored:
// directories without a job are removed at the next start.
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

// What expire() took out of the store.
struct Expired {
  std::vector<std::filesystem::path> directories;  // for the caller to delete
  std::vector<std::string> running;  // builds to stop; their worker deletes
};

class JobStore {
 public:
  // Opens `database`, creating it (and its schema) when missing. Fatal stop
  // when it cannot be opened or is not a job database of this server.
  JobStore(const std::filesystem::path& database, StoreLimits limits);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Whether one more job would be accepted now.
  Refusal room_for_job() const;

  // Queues a new job, or refuses it when the queue or the store is full.
  Refusal add(const std::string& id, const std::filesystem::path& directory,
              const std::string& owner = "", const std::string& package = "");

  // Blocks until a job is queued, marks it running on `executor` and returns
  // it (oldest first); nothing once shut_down() was called.
  std::optional<JobRecord> next_job(std::string_view executor);

  // The jobs in `state`, oldest first.
  std::vector<JobRecord> jobs_in_state(JobState state) const;

  // Directories of every job the store knows.
  std::vector<std::filesystem::path> directories() const;

  // Appends build output, keeping at most max_log bytes; the first text that
  // does not fit is cut and followed by one marker line, later output is
  // dropped. A `note` (the server's own lines) is always appended, on a line
  // of its own. Nothing happens for a job no longer in the store.
  void append_log(const std::string& id, std::string_view text,
                  bool note = false);

  // As append_log for output read from the executor's file, recording in the
  // same write that the file has been read up to `new_offset`.
  void append_output(const std::string& id, std::string_view text,
                     std::uint64_t new_offset);

  // Puts a running job whose build never started back at the head of the
  // queue.
  void requeue(const std::string& id);

  // Records the executor's name for a running job's build.
  void set_handle(const std::string& id, const std::string& handle);

  // Marks a running job finished or failed. Returns false when the job was
  // removed from the store meanwhile (abandoned), so its directory is the
  // caller's to delete.
  bool finish(const std::string& id, bool succeeded);

  // State and whole log of a job, counting as contact; nothing when unknown.
  // A job of another owner is unknown to `owner`, exactly as a missing one.
  std::optional<JobView> poll(const std::string& id, const std::string& owner);

  // The log of a job as kept so far, for the server's own look at it (no
  // contact counted); "" for an unknown job.
  std::string log(const std::string& id) const;

  // A finished job of `owner` is removed from the store and handed over for
  // its artifacts; otherwise nothing, with the reason in *check (kUnknown
  // for another owner's job).
  std::optional<JobRecord> take_finished(const std::string& id,
                                         const std::string& owner,
                                         DownloadCheck* check);

  // Removes the jobs nobody asked about since `now - idle`.
  Expired expire(Clock::time_point now, Clock::duration idle);

  // Wakes every waiting worker for good.
  void shut_down();

 private:
  struct Database;
  // With the mutex held.
  void append_locked(const std::string& id, std::string_view text, bool note,
                     const std::uint64_t* new_offset);
  int count_locked(const char* where) const;

  const StoreLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::unique_ptr<Database> database_;
  bool shut_down_ = false;
};

}  // namespace brax::server
