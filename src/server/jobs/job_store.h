// The server's jobs, kept in an SQLite database in the state directory: their
// state, build log, directory and executor handle, the queue the workers take
// them from, and the limits on how many may wait or be kept. Every change is
// written through at once, so a server killed at any point finds every
// accepted job again when it starts. The database is the only record; nothing
// about a job is kept in memory beside it (the disk reserved is counted from
// it at start). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/encoded_log.h"
#include "server/mutex.h"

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
  // What it builds for and with, as planned when it was accepted: the
  // target its listener serves (a triple; "" for the toolchain's host, and
  // in jobs of earlier versions the server's first target) and the
  // toolchain's name ("" for the default one).
  std::string target;
  std::string toolchain;
  JobState state = JobState::kQueued;
  std::filesystem::path directory;  // the unpacked project
  std::string executor;             // what runs its build: "local", "slurm"
  std::string handle;  // the executor's name for the build (a Slurm job id)
  // Bytes of the executor's output file already copied into the log.
  std::uint64_t log_offset = 0;
  // When it was submitted, its build started and ended; the epoch for a
  // step not taken yet.
  Clock::time_point submitted{};
  Clock::time_point started{};
  Clock::time_point ended{};
  // The operator cancelled it: it ends failed, and says "cancelled".
  bool cancelled = false;
  // An ended job's one line on why it failed; "" otherwise.
  std::string reason;
};

// The word a job's state goes by for operators (the jobs command, the
// metrics): "queued", "running", "finished", "failed" or "cancelled".
std::string_view operator_state_word(const JobRecord& job);

// One ended build as the status page lists it.
struct BuildRecord {
  std::string id;
  std::string owner;
  std::string package;
  std::string result;  // succeeded, failed or cancelled
  std::string reason;  // why it failed, one line; "" for a success
  double queue_seconds = 0;
  double build_seconds = 0;
  bool cache_warm = false;
  Clock::time_point ended{};
  std::string target;     // its triple; "" for the host
  std::string toolchain;  // the rustc that built it: release and commit
};

// Removes a job's directory with everything in it. Failures are ignored:
// directories without a job are removed at the next start.
void remove_directory(const std::filesystem::path& directory);

// Why a job was not accepted: a limit of the server (kQueueFull,
// kTooManyJobs), of the submitting identity (kClient...), the disk budget
// (kNoDisk; kClientDisk for the identity's share of it) or the database
// (kStoreFailed).
enum class Refusal {
  kNone,
  kQueueFull,
  kTooManyJobs,
  kClientJobs,
  kClientQueue,
  kNoDisk,
  kClientDisk,
  kStoreFailed,
};

// What the server settles about a job before queueing it.
struct JobPlan {
  std::string target;     // JobRecord::target
  std::string toolchain;  // JobRecord::toolchain
  std::string notes;      // the log's first lines, whole lines
  // Non-empty: the job cannot build. It is recorded failed at once, never
  // queued, with `notes` and this line as its log.
  std::string refusal;
};

struct JobView {
  JobState state;
  std::string log;
};

enum class Lookup { kFound, kUnknown, kStoreFailed };

enum class DownloadCheck {
  kUnknown,
  kNotFinished,
  kFailed,
  kReady,
  kStoreFailed
};

struct StoreLimits {
  std::size_t max_log = 8u << 20;
  // The server's: jobs waiting, and jobs whose outcome nobody read yet.
  // Past either, an identity is still admitted while it holds fewer than its
  // fair part (the limit divided by the identities holding such jobs, itself
  // counted), so busy identities together never keep another's first job
  // out; the identities' own limits bound what that adds.
  int max_queued = 16;
  int max_jobs = 64;
  // Each identity's: jobs whose outcome it has not read, jobs waiting, and
  // builds running at once.
  int client_jobs = 16;
  int client_queue = 8;
  int client_builds = 2;
  // Disk the jobs may reserve together, bytes; 0 for no budget. Of it, one
  // identity's jobs and uploads may hold client_disk (0: no share of its own).
  std::uint64_t disk_budget = 0;
  std::uint64_t client_disk = 0;
  // How long a job stays after its artifacts were first handed over (its
  // idle expiry still applies when that comes first).
  Clock::duration download_grace = std::chrono::seconds(60);
};

// What expire() took out of the store.
struct Expired {
  std::vector<std::filesystem::path> directories;  // for the caller to delete
  std::vector<std::string> running;  // builds to stop; their worker deletes
};

class DiskReserve;
class JobDatabase;

// Every operation is one short SQLite transaction on a connection of its own
// (WAL: reads never wait for a writer). A database failure never stops the
// server: it is written to standard error and the operation fails as its
// contract says; a full disk first frees `reserve` and tries once more.
class JobStore {
 public:
  // Opens `database`, creating (or upgrading) its schema when missing. Fatal
  // stop when it cannot be opened or is not a job database of this server.
  JobStore(const std::filesystem::path& database, StoreLimits limits,
           DiskReserve& reserve);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const StoreLimits& limits() const { return limits_; }

  // Whether one more job of `owner` would be accepted now (disk aside).
  Refusal room_for_job(const std::string& owner);

  // Holds `bytes` of the disk budget and of `owner`'s share of it for an
  // upload being unpacked; kNoDisk or kClientDisk when either cannot hold
  // them. add() hands them to the job, else release_disk() gives them back.
  // Every job counts until it is gone, finished ones awaiting or past their
  // download included.
  Refusal reserve_disk(const std::string& owner, std::uint64_t bytes);
  void release_disk(const std::string& owner, std::uint64_t bytes);

  // Queues a new job holding `reserved` bytes of the budget, as `plan` says,
  // or refuses it when a limit is reached (then the bytes are still the
  // caller's). A plan's refusal records the job failed instead, holding no
  // budget (the bytes go back), its directory the caller's to remove.
  Refusal add(const std::string& id, const std::filesystem::path& directory,
              const std::string& owner = "", const std::string& package = "",
              std::uint64_t reserved = 0, const JobPlan& plan = {});

  // Blocks until a job may start, marks it running on `executor` and returns
  // it; nothing once shut_down() was called. The queue serves identities in
  // turn (the one whose last build started longest ago first), each one's
  // jobs oldest first, skipping identities at their limit of builds.
  std::optional<JobRecord> next_job(std::string_view executor);

  // The jobs in `state`, oldest first (empty when the database fails).
  std::vector<JobRecord> jobs_in_state(JobState state);

  // Directories of every job the store knows; nothing when the database
  // fails.
  std::optional<std::vector<std::filesystem::path>> directories();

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

  // Puts a running job whose build never started back in the queue.
  void requeue(const std::string& id);

  // Records the executor's name for a running job's build.
  void set_handle(const std::string& id, const std::string& handle);

  // Marks a running job finished or failed (with `reason`, one line, for a
  // failure). Returns false when the job was removed from the store
  // meanwhile (abandoned), so its directory is the caller's to delete.
  bool finish(const std::string& id, bool succeeded,
              const std::string& reason = "");

  // The job's row; nothing for an unknown job or a failing database.
  std::optional<JobRecord> record(const std::string& id);

  // State and whole log of a job, counting as contact until its outcome has
  // been read once. A job of another owner is kUnknown to `owner`, exactly
  // as a missing one. A queued job's log first gets a line on where it
  // stands ("queued: 3 jobs ahead of yours, 2 builds running") when those
  // figures changed since its last such line, so a client that prints the
  // log as it grows sees the queue move, and a log polled in place does not
  // grow.
  Lookup poll(const std::string& id, const std::string& owner, JobView* view);

  // As poll, with the log as the Base64 text a status reply carries: the
  // latest form kept for the job, extended by the chunks appended since, and
  // shared with every other reply of the same log.
  Lookup poll_encoded(const std::string& id, const std::string& owner,
                      JobState* state, std::shared_ptr<const EncodedLog>* log);

  // The log of a job as kept so far, for the server's own look at it (no
  // contact counted); "" for an unknown job or a failing database.
  std::string log(const std::string& id);

  // A finished job of `owner` in *job for its artifacts, as often as asked.
  // Otherwise the reason (kUnknown for another owner's job).
  DownloadCheck check_download(const std::string& id, const std::string& owner,
                               JobRecord* job);

  // The job's artifacts reached its client whole: it stays download_grace
  // more at most (counted from the first time).
  void record_download(const std::string& id);

  // Every job the store keeps, oldest first; nothing when the database
  // fails.
  std::optional<std::vector<JobRecord>> all_jobs();

  // Whether the database answers a query now; never a fatal stop.
  bool answers();

  // State and whole log of any owner's job without counting as contact; for
  // operators. Nothing for an unknown job or a failing database.
  std::optional<JobView> peek(const std::string& id);

  // The operator's cancel of a queued or running job: marks it cancelled
  // with `reason` (one line, also appended to its log) and, when it is
  // queued, fails it at once (its disk goes back to the budget). Returns the
  // job as it was before (a running one is the caller's to stop: its worker
  // ends it as cancelled), or nothing when the store does not keep it or the
  // database fails.
  std::optional<JobRecord> cancel(const std::string& id,
                                  const std::string& reason);

  // Another process (the jobs command) asks the running server to cancel a
  // job; false when the store keeps no such job. take_cancel_requests()
  // hands the asked ids over once.
  bool request_cancel(const std::string& id);
  std::vector<std::string> take_cancel_requests();

  // Removes the jobs nobody asked about since `now - idle`, and those whose
  // download grace is over.
  Expired expire(Clock::time_point now, Clock::duration idle);

  // Keeps `build` among the last kBuildsKept ended builds, dropping older
  // ones; the database failing loses it (said on standard error).
  void record_build(const BuildRecord& build);
  // The builds kept, newest first; empty when the database fails.
  std::vector<BuildRecord> recent_builds();
  static constexpr int kBuildsKept = 20;

  // Wakes every waiting worker for good.
  void shut_down();

 private:
  template <class Body>
  bool attempt(const char* what, Body&& body);
  std::optional<JobRecord> claim(std::string_view executor);
  // Appends to a queued job's log where it stands in the queue, when that
  // changed since the last time; true when a line was added.
  bool note_queue_place(const std::string& id);
  void append(const std::string& id, std::string_view text, bool note,
              const std::uint64_t* new_offset);
  void wake_workers();

  const StoreLimits limits_;
  DiskReserve& reserve_;
  std::unique_ptr<JobDatabase> database_;
  EncodedLogs encoded_logs_;
  // Guards the fields below; held for no SQLite call.
  Mutex mutex_;
  ConditionVariable changed_;
  std::uint64_t generation_ GUARDED_BY(mutex_) =
      0;  // counts queue changes workers wait for
  std::uint64_t reserved_ GUARDED_BY(mutex_) =
      0;  // bytes of the budget held, jobs and uploads
  // The same per owner; an owner holding nothing has no entry.
  std::map<std::string, std::uint64_t> reserved_by_ GUARDED_BY(mutex_);
  bool shut_down_ GUARDED_BY(mutex_) = false;
};

}  // namespace brax::server
