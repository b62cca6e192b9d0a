/*
 * Keeps the jobs, their logs, the cancel requests and the build history in SQLite, and the queue
 * workers take builds from. Database work goes through attempt(), which leases a connection, turns
 * a DatabaseError into false and may run its body twice. A job is inserted by add(), taken by
 * claim() on behalf of next_job(), fed by the append methods, closed by finish() or cancel(), and
 * deleted by expire(). Beside the database, mutex_ guards the disk reservations, the change
 * counter and the shut-down flag; the reservations are rebuilt from the rows at start-up, and rows
 * and totals must change together afterwards.
 */
#include "server/jobs/job_store.h"

#include <cstdio>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_database.h"
#include "server/sandbox/beneath.h"

namespace brax::server {
namespace {

// The database stores whole milliseconds since the clock's epoch; the cast drops any finer part,
// so 1.9996 s becomes 1999.
std::int64_t to_ms(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             time.time_since_epoch())
      .count();
}

std::int64_t now_ms() { return to_ms(Clock::now()); }

// A poll renews a job's contact time at most this often, so a flood of polls
// costs reads, not writes.
constexpr std::int64_t kContactStepMs = 1000;

// Text of the encoded logs of the jobs polled most recently that stay held
// between polls (the longest log's text is under 12 MiB).
constexpr std::uint64_t kHeldLogText = 64u << 20;

// The columns read_record() takes, of the jobs table named `j`.
constexpr const char* kRecordColumns =
    "j.id, j.owner, j.state, j.directory, j.executor, j.handle, j.log_offset, "
    "j.package, j.submitted_ms, j.started_ms, j.ended_ms, j.cancelled, "
    "j.reason, j.target, j.toolchain";
// Must equal the number of names in kRecordColumns: find_job() reads its own extra columns from
// this index on, so a column added to the list without raising this would shift them.
constexpr int kRecordColumnCount = 15;

// An unset time (a step not taken yet) reads as NULL, so as the epoch.
Clock::time_point from_ms(std::int64_t ms) {
  return Clock::time_point(std::chrono::milliseconds(ms));
}

// Reads by position, so the indexes follow the order of kRecordColumns; a new column belongs at
// the end of both. The row must be one that step() has just returned true for.
JobRecord read_record(const Statement& row) {
  JobRecord record;
  record.id = row.text(0);
  record.owner = row.text(1);
  record.state = static_cast<JobState>(row.integer(2));
  record.directory = row.text(3);
  record.executor = row.text(4);
  record.handle = row.text(5);
  record.log_offset = static_cast<std::uint64_t>(row.integer(6));
  record.package = row.text(7);
  record.submitted = from_ms(row.integer(8));
  record.started = from_ms(row.integer(9));
  record.ended = from_ms(row.integer(10));
  record.cancelled = row.integer(11) != 0;
  record.reason = row.text(12);
  record.target = row.text(13);
  record.toolchain = row.text(14);
  return record;
}

// The record and its read_ms, contact_ms and downloaded_ms (-1 when unset).
struct Found {
  JobRecord record;
  std::int64_t read_ms = -1;
  std::int64_t contact_ms = 0;
  std::int64_t downloaded_ms = -1;
};

// Appends three columns to the shared list, so they sit at 15, 16 and 17. The -1 for a NULL time
// lets callers test for "unset" with a plain comparison, since a recorded time is not negative.
std::optional<Found> find_job(sqlite3* db, const std::string& id) {
  Statement select(db, std::string("SELECT ") + kRecordColumns +
                           ", j.read_ms, j.contact_ms, j.downloaded_ms "
                           "FROM jobs j WHERE j.id = ?");
  select.bind(1, id);
  if (!select.step()) return std::nullopt;
  constexpr int kRead = kRecordColumnCount;
  Found found{read_record(select),
              select.is_null(kRead) ? -1 : select.integer(kRead),
              select.integer(kRead + 1),
              select.is_null(kRead + 2) ? -1 : select.integer(kRead + 2)};
  return found;
}

// Renews the job's contact time, and records the first reading of an ended
// job's outcome; after that reading nothing is renewed.
void record_contact(sqlite3* db, const Found& job, bool outcome_read) {
  if (job.read_ms >= 0) return;
  const std::int64_t now = now_ms();
  // The first reading of an outcome skips the throttle, so it is recorded however recent the last
  // contact was. Otherwise, with a contact at 5000, a poll at 5400 writes nothing and one at 6000
  // writes.
  if (!outcome_read && now - job.contact_ms < kContactStepMs) return;
  Statement(db,
            outcome_read
                ? "UPDATE jobs SET contact_ms = ?1, read_ms = ?1 WHERE id = ?2"
                : "UPDATE jobs SET contact_ms = ?1 WHERE id = ?2")
      .bind(1, now)
      .bind(2, job.record.id)
      .run();
}

// Decides whether a poll or download check counts as reading the outcome, which stops contact
// renewal and takes the job out of the unread counts.
bool has_ended(JobState state) {
  return state == JobState::kFinished || state == JobState::kFailed;
}

// Whether one more job of an identity holding `held` of the `total` jobs a
// server-wide `limit` counts may pass it, `holders` identities holding such
// jobs besides it. Past the limit, an identity under its fair part (the
// limit shared by the holders, itself counted) still passes: one holding
// nothing always does.
bool within_shared_limit(std::int64_t total, std::int64_t held,
                         std::int64_t holders, int limit) {
  if (total < limit) return true;
  if (held == 0) ++holders;
  // Multiplying instead of dividing avoids rounding the fair part. With a limit of 10 and 3
  // holders, an identity holding 3 passes (9 < 10) and one holding 4 does not (12).
  return held * holders < limit;
}

// Whether `held` bytes may grow by `bytes` within `limit` (0: no limit).
bool fits(std::uint64_t held, std::uint64_t bytes, std::uint64_t limit) {
  // Compares with limit - bytes rather than adding, so a huge request cannot wrap the unsigned
  // sum. With a limit of 100 and 70 held, 30 more fit (70 <= 70) and 31 do not (70 <= 69); testing
  // bytes <= limit first keeps the subtraction from wrapping too.
  return limit == 0 || (bytes <= limit && held <= limit - bytes);
}

// The first limit one more job of `owner` would pass. Jobs whose outcome has
// been read count against no limit: they wait only for their expiry.
Refusal check_room(sqlite3* db, const std::string& owner,
                   const StoreLimits& limits) {
  // One statement, so the six counts describe the same moment. In order: the owner's unread and
  // queued jobs, everyone's unread and queued jobs, then the number of identities behind each of
  // those two totals. Unread includes queued and running jobs, whose read_ms is still NULL.
  Statement counts(
      db,
      "SELECT (SELECT count(*) FROM jobs WHERE owner = ?1 AND read_ms IS "
      "NULL), (SELECT count(*) FROM jobs WHERE owner = ?1 AND state = 0), "
      "(SELECT count(*) FROM jobs WHERE read_ms IS NULL), "
      "(SELECT count(*) FROM jobs WHERE state = 0), "
      "(SELECT count(DISTINCT owner) FROM jobs WHERE read_ms IS NULL), "
      "(SELECT count(DISTINCT owner) FROM jobs WHERE state = 0)");
  counts.bind(1, owner);
  // A select of bare subqueries yields exactly one row, so the result needs no test.
  counts.step();
  const std::int64_t unread = counts.integer(0);
  const std::int64_t queued = counts.integer(1);
  // The owner's own limits come first, so an identity at its own cap is told that rather than that
  // the server is full.
  if (unread >= limits.client_jobs) return Refusal::kClientJobs;
  if (queued >= limits.client_queue) return Refusal::kClientQueue;
  if (!within_shared_limit(counts.integer(2), unread, counts.integer(4),
                           limits.max_jobs))
    return Refusal::kTooManyJobs;
  if (!within_shared_limit(counts.integer(3), queued, counts.integer(5),
                           limits.max_queued))
    return Refusal::kQueueFull;
  return Refusal::kNone;
}

// Where the queued job `id` stands, as its log tells it: how many queued
// jobs a worker takes before it, and how many builds run now; "" when it is
// not queued. The order is the one claim() takes them in (identities in
// turn, the one served longest ago first, each one's jobs oldest first), as
// if no more jobs came and each identity's builds left room for the next:
// the jobs ahead are counted, never named, so no other identity shows.
std::string queue_place(sqlite3* db, const std::string& id) {
  struct Waiting {
    std::int64_t served = 0;
    std::deque<std::string> jobs;  // oldest first
    // Breaks ties between identities with the same `served`, in practice those at 0. It is not
    // updated as jobs are popped, because a simulated turn gives its identity a number no other
    // has.
    std::int64_t first_seq = 0;
  };
  std::map<std::string, Waiting> owners;
  bool queued = false;
  {
    Statement select(db,
                     "SELECT j.id, j.owner, coalesce(t.served, 0), j.seq FROM "
                     "jobs j LEFT JOIN turns t ON t.owner = j.owner WHERE "
                     "j.state = 0 ORDER BY j.seq");
    while (select.step()) {
      // Rows arrive in seq order, so an identity's first row carries its oldest job, and pushing
      // at the back keeps the deque oldest first.
      Waiting& owner = owners[select.text(1)];
      if (owner.jobs.empty()) {
        owner.served = select.integer(2);
        owner.first_seq = select.integer(3);
      }
      owner.jobs.push_back(select.text(0));
      queued = queued || owner.jobs.back() == id;
    }
  }
  if (!queued) return "";
  Statement counts(db,
                   "SELECT (SELECT count(*) FROM jobs WHERE state = 1), "
                   "(SELECT coalesce(max(served), 0) FROM turns)");
  counts.step();
  const std::int64_t running = counts.integer(0);
  // Continues the numbering claim() would use, which hands out max(served) + 1, so the simulated
  // turns sort after the real ones.
  std::int64_t last_served = counts.integer(1);
  // Each turn goes to the identity served longest ago (never served: 0,
  // then the one waiting longest), which then waits for every other.
  std::int64_t ahead = 0;
  // Plays the coming turns on the copy in memory until `id` is next. Say A (served 3) waits with
  // a1 and a2, and B (never served) with b1, the highest turn being 3: b1 goes first and B becomes
  // 4, then a1 and A becomes 5, and now a2 is at the front, so it has 2 jobs ahead. Any change to
  // the order in claim() has to be made here as well.
  for (;;) {
    auto next = owners.end();
    for (auto it = owners.begin(); it != owners.end(); ++it) {
      if (it->second.jobs.empty()) continue;
      if (next == owners.end() ||
          std::pair(it->second.served, it->second.first_seq) <
              std::pair(next->second.served, next->second.first_seq))
        next = it;
    }
    if (next == owners.end() || next->second.jobs.front() == id) break;
    next->second.jobs.pop_front();
    next->second.served = ++last_served;
    ++ahead;
  }
  const auto counted = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return "queued: " + counted(ahead, "job", "jobs") + " ahead of yours, " +
         counted(running, "build", "builds") + " running";
}

// Appends to the job's log within the caller's transaction, as append_log
// says; false for a job not in the store.
bool add_to_log(sqlite3* db, const std::string& id, std::string_view text,
                bool note, std::size_t max_log) {
  // Fetches the newest chunk along with the counters, since a note needs to know whether the log
  // ends in the middle of a line. The caller must hold a write transaction, or another append
  // could slip in between this read and the update below.
  Statement row(db,
                "SELECT log_size, log_truncated, "
                "(SELECT data FROM log_chunks WHERE job = ?1 "
                "ORDER BY rowid DESC LIMIT 1) FROM jobs WHERE id = ?1");
  row.bind(1, id);
  if (!row.step()) return false;
  const std::size_t size = static_cast<std::size_t>(row.integer(0));
  bool truncated = row.integer(1) != 0;
  const std::string last_chunk = row.text(2);

  std::string added;
  if (note) {
    // A build's output may stop mid-line; the newline puts the note on a line of its own.
    if (!last_chunk.empty() && last_chunk.back() != '\n') added += '\n';
    added += text;
  } else if (!truncated) {
    // The log can already be longer than max_log, because notes and the truncation line are not
    // held to it; the comparison keeps the unsigned subtraction from wrapping.
    const std::size_t room = max_log > size ? max_log - size : 0;
    if (text.size() <= room) {
      added = text;
    } else {
      // With max_log 1000 and 990 bytes stored, a text of 25 bytes keeps its first 10, then the
      // truncation line follows. From then on output adds nothing, while notes still get in.
      added = text.substr(0, room);
      added += "\n[brax_server: log truncated at " + std::to_string(max_log) +
               " bytes; later output is dropped]\n";
      truncated = true;
    }
  }
  if (!added.empty())
    Statement(db, "INSERT INTO log_chunks(job, data) VALUES(?, ?)")
        .bind(1, id)
        .bind_blob(2, added)
        .run();
  // Runs even when nothing was added, and the function still returns true, so append() goes on to
  // store the new offset for output that was dropped. log_size counts notes and the truncation
  // line as well.
  Statement(db,
            "UPDATE jobs SET log_size = log_size + ?, log_truncated = ? "
            "WHERE id = ?")
      .bind(1, static_cast<std::int64_t>(added.size()))
      .bind(2, std::int64_t{truncated})
      .bind(3, id)
      .run();
  return true;
}

// Two separate deletes, so it belongs inside the caller's transaction; otherwise a failure between
// them would leave a job without its log.
void delete_job(sqlite3* db, const std::string& id) {
  Statement(db, "DELETE FROM log_chunks WHERE job = ?").bind(1, id).run();
  Statement(db, "DELETE FROM jobs WHERE id = ?").bind(1, id).run();
}

}  // namespace

// Splits what state_word() calls "error" into the two causes an operator tells apart. A running
// job whose cancel is under way still reads as "running", as only the failed state looks at the
// flag.
std::string_view operator_state_word(const JobRecord& job) {
  if (job.state != JobState::kFailed) return state_word(job.state);
  return job.cancelled ? "cancelled" : "failed";
}

std::string_view state_word(JobState state) {
  switch (state) {
    case JobState::kQueued:
      return "queued";
    case JobState::kRunning:
      return "running";
    case JobState::kFinished:
      return "finished";
    case JobState::kFailed:
      return "error";
  }
  // Reached only by a value outside the enumerators, which is possible because read_record() casts
  // the stored integer without a check.
  return "error";
}

void remove_directory(const std::filesystem::path& directory) {
  // A job's project is the build's: removed beneath descriptors, no link
  // followed.
  remove_tree(directory.string());
}

// Rebuilds the disk totals from the rows, so reservations of jobs kept across a restart still
// count. Owners whose sum is zero are left out, matching release_disk(), which erases an entry
// that reaches zero.
JobStore::JobStore(const std::filesystem::path& database, StoreLimits limits,
                   DiskReserve& reserve)
    : limits_(limits),
      reserve_(reserve),
      database_(std::make_unique<JobDatabase>(database)),
      encoded_logs_(kHeldLogText) {
  std::map<std::string, std::uint64_t> by_owner;
  attempt("reserved disk", [&by_owner](sqlite3* db) {
    // Cleared first because attempt() may run the body again after a partial first pass. The other
    // bodies that collect rows reset their results for the same reason.
    by_owner.clear();
    Statement sums(db,
                   "SELECT owner, sum(reserved) FROM jobs GROUP BY owner "
                   "HAVING sum(reserved) > 0");
    while (sums.step())
      by_owner[sums.text(0)] = static_cast<std::uint64_t>(sums.integer(1));
  });
  MutexLock lock(mutex_);
  for (const auto& [owner, bytes] : by_owner) reserved_ += bytes;
  reserved_by_ = std::move(by_owner);
}

// Defined here, where JobDatabase is a complete type, as destroying the unique_ptr to it requires.
JobStore::~JobStore() = default;

template <class Body>
bool JobStore::attempt(const char* what, Body&& body) {
  // At most two passes: a second one only when the file system is full and the reserve could be
  // freed. A body must therefore be repeatable, resetting its outputs and writing inside a
  // transaction or a single statement. True means that no DatabaseError came out, not that
  // something was written: a body that returns early without commit() also counts as success.
  for (bool retried = false;; retried = true) {
    try {
      const JobDatabase::Lease lease = database_->lease();
      body(lease.get());
      return true;
    } catch (const DatabaseError& error) {
      // By the time the handler runs, unwinding has rolled back the body's transaction and ended
      // the lease, so the retry starts afresh on a newly leased connection.
      if (!retried && error.out_of_space() && reserve_.release()) {
        std::fprintf(stderr,
                     "brax_server: the file system of the job database is "
                     "full (%s); its reserve %s is freed, and new uploads "
                     "are refused until there is room again\n",
                     error.message.c_str(), reserve_.file().c_str());
        continue;
      }
      std::fprintf(stderr, "brax_server: job database failure (%s): %s\n", what,
                   error.message.c_str());
      return false;
    }
  }
}

void JobStore::wake_workers() {
  {
    MutexLock lock(mutex_);
    // Raised under the mutex so that a worker between its claim and its wait sees a number other
    // than the one it noted, and tries again instead of sleeping through the change.
    ++generation_;
  }
  changed_.notify_all();
}

// A check that holds no place: add() repeats it inside its write transaction, since other jobs may
// arrive in between. The starting value is what the caller gets when the database fails.
Refusal JobStore::room_for_job(const std::string& owner) {
  Refusal refusal = Refusal::kStoreFailed;
  attempt("room for a job",
          [&](sqlite3* db) { refusal = check_room(db, owner, limits_); });
  return refusal;
}

// Checks and adds under one lock, so two uploads cannot both take the last free bytes. This
// changes only the totals in memory; the job's row gets its figure from add().
Refusal JobStore::reserve_disk(const std::string& owner, std::uint64_t bytes) {
  MutexLock lock(mutex_);
  const auto own = reserved_by_.find(owner);
  if (!fits(own == reserved_by_.end() ? 0 : own->second, bytes,
            limits_.client_disk))
    return Refusal::kClientDisk;
  if (!fits(reserved_, bytes, limits_.disk_budget)) return Refusal::kNoDisk;
  reserved_ += bytes;
  // Asking for zero bytes makes no entry, so the map holds only owners that have something
  // reserved.
  if (bytes > 0) reserved_by_[owner] += bytes;
  return Refusal::kNone;
}

void JobStore::release_disk(const std::string& owner, std::uint64_t bytes) {
  MutexLock lock(mutex_);
  // Clamped at zero: releasing more than is held must not wrap the unsigned total into an enormous
  // reservation that would refuse later uploads.
  reserved_ -= std::min(bytes, reserved_);
  const auto own = reserved_by_.find(owner);
  if (own == reserved_by_.end()) return;
  own->second -= std::min(bytes, own->second);
  if (own->second == 0) reserved_by_.erase(own);
}

// Expects `reserved` to have been taken with reserve_disk() already. When it returns anything but
// kNone, that reservation is left untouched and remains the caller's to release. A plan with a
// refusal is not an error here: the job is stored as failed so its owner can read why, its
// reservation is released, and the result is kNone.
Refusal JobStore::add(const std::string& id,
                      const std::filesystem::path& directory,
                      const std::string& owner, const std::string& package,
                      std::uint64_t reserved, const JobPlan& plan) {
  Refusal refusal = Refusal::kStoreFailed;
  const bool refused = !plan.refusal.empty();
  const bool written = attempt("add a job", [&](sqlite3* db) {
    Transaction transaction(db);
    // Checked again within the write transaction, which admits one writer at a time, so two adds
    // cannot both take the last place.
    refusal = check_room(db, owner, limits_);
    if (refusal != Refusal::kNone) return;
    const std::int64_t now = now_ms();
    Statement insert(db,
                     "INSERT INTO jobs(id, owner, state, directory, "
                     "submitted_ms, contact_ms, package, reserved, target, "
                     "toolchain, ended_ms, reason) VALUES(?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?, ?)");
    insert.bind(1, id)
        .bind(2, owner)
        .bind(3, static_cast<std::int64_t>(refused ? JobState::kFailed
                                                   : JobState::kQueued))
        .bind(4, directory.string())
        .bind(5, now)
        .bind(6, now)
        .bind(7, package)
        .bind(8, static_cast<std::int64_t>(refused ? 0 : reserved))
        .bind(9, plan.target)
        .bind(10, plan.toolchain)
        .bind(12, plan.refusal);
    // A refused job has ended the moment it is stored; a queued one has no end time yet.
    if (refused)
      insert.bind(11, now);
    else
      insert.bind_null(11);
    insert.run();
    transaction.commit();
  });
  // Tested before `refusal`, which is already kNone if the room check passed and a later statement
  // or the commit threw.
  if (!written) return Refusal::kStoreFailed;
  if (refusal != Refusal::kNone) return refusal;
  if (refused) {
    // append_log() opens a write transaction of its own on its own lease, so it has to wait until
    // the insert has committed; from inside the body it would run into the insert's write lock. No
    // worker is woken, as a failed job gives them nothing to do.
    append_log(id, plan.notes, true);
    append_log(id, "[brax_server] " + plan.refusal + "\n", true);
    release_disk(owner, reserved);
    return refusal;
  }
  if (!plan.notes.empty()) append_log(id, plan.notes, true);
  // Comes after the commit, since a worker woken earlier would find no new row.
  wake_workers();
  return refusal;
}

// Picks and marks the job in one immediate transaction, so two workers cannot take the same one.
// Finding nothing to take leaves the transaction to roll back with no change made.
std::optional<JobRecord> JobStore::claim(std::string_view executor) {
  std::optional<JobRecord> job;
  attempt("take a queued job", [&](sqlite3* db) {
    job.reset();
    Transaction transaction(db);
    {
      // Passes over owners already running client_builds builds, then orders by turn and only then
      // by age. An owner without a row in turns counts as 0, so its job goes before an older job
      // of an owner served at turn 5.
      Statement next(db,
                     std::string("SELECT ") + kRecordColumns +
                         " FROM jobs j LEFT JOIN turns t ON t.owner = j.owner "
                         "WHERE j.state = 0 AND (SELECT count(*) FROM jobs r "
                         "WHERE r.owner = j.owner AND r.state = 1) < ? "
                         "ORDER BY coalesce(t.served, 0), j.seq LIMIT 1");
      next.bind(1, static_cast<std::int64_t>(limits_.client_builds));
      if (next.step()) job = read_record(next);
    }
    if (!job) return;
    Statement(db,
              "UPDATE jobs SET state = 1, executor = ?, started_ms = ? "
              "WHERE id = ?")
        .bind(1, executor)
        .bind(2, now_ms())
        .bind(3, job->id)
        .run();
    // Sends the owner to the back by giving it the highest turn plus one: with A at 3 and B at 5,
    // a job taken for A sets A to 6, and B goes first next time.
    Statement(db,
              "INSERT INTO turns(owner, served) VALUES(?1, (SELECT "
              "coalesce(max(served), 0) + 1 FROM turns)) ON CONFLICT(owner) "
              "DO UPDATE SET served = excluded.served")
        .bind(1, job->owner)
        .run();
    transaction.commit();
    // The record was read before the update, so the new state and executor are copied into it by
    // hand.
    job->state = JobState::kRunning;
    job->executor = executor;
  });
  return job;
}

std::optional<JobRecord> JobStore::next_job(std::string_view executor) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      MutexLock lock(mutex_);
      if (shut_down_) return std::nullopt;
      // Noted before the claim, not after it. If it is 7 here and a job is added while claim()
      // runs, the counter is 8 at the wait below, so the loop tries again at once.
      seen = generation_;
    }
    // Called without mutex_, so one worker's database work does not hold up the others or the disk
    // accounting.
    if (std::optional<JobRecord> job = claim(executor)) return job;
    // Woken by a change to the queue or the builds running; the time-out
    // retries after a database failure.
    MutexLock lock(mutex_);
    // A fixed deadline rather than a duration, so spurious wake-ups do not stretch the wait beyond
    // a second.
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!shut_down_ && generation_ == seen &&
           changed_.wait_until(lock, due) == std::cv_status::no_timeout) {
    }
  }
}

std::vector<JobRecord> JobStore::jobs_in_state(JobState state) {
  std::vector<JobRecord> jobs;
  attempt("list jobs", [&](sqlite3* db) {
    jobs.clear();
    Statement select(db, std::string("SELECT ") + kRecordColumns +
                             " FROM jobs j WHERE j.state = ? ORDER BY j.seq");
    select.bind(1, static_cast<std::int64_t>(state));
    while (select.step()) jobs.push_back(read_record(select));
  });
  return jobs;
}

// The nullopt lets a caller tell a database failure from a store without jobs; jobs_in_state()
// makes no such distinction.
std::optional<std::vector<std::filesystem::path>> JobStore::directories() {
  std::vector<std::filesystem::path> found;
  if (!attempt("list job directories", [&](sqlite3* db) {
        found.clear();
        Statement select(db, "SELECT directory FROM jobs");
        while (select.step()) found.emplace_back(select.text(0));
      }))
    return std::nullopt;
  return found;
}

// Text and offset are committed together, so the stored log_offset matches the output already
// taken in. Were they written apart, a stop in between would make a resumed reader repeat output
// or skip some. A job not in the store is left alone, without an error.
void JobStore::append(const std::string& id, std::string_view text, bool note,
                      const std::uint64_t* new_offset) {
  attempt("append to a log", [&](sqlite3* db) {
    Transaction transaction(db);
    if (!add_to_log(db, id, text, note, limits_.max_log)) return;
    if (new_offset)
      Statement(db, "UPDATE jobs SET log_offset = ? WHERE id = ?")
          .bind(1, static_cast<std::int64_t>(*new_offset))
          .bind(2, id)
          .run();
    transaction.commit();
  });
}

void JobStore::append_log(const std::string& id, std::string_view text,
                          bool note) {
  append(id, text, note, nullptr);
}

// The offset is kept apart from log_size, which also counts notes and leaves out output dropped
// after truncation, so neither can be derived from the other.
void JobStore::append_output(const std::string& id, std::string_view text,
                             std::uint64_t new_offset) {
  append(id, text, false, &new_offset);
}

// Only a running job goes back, so one that has ended meanwhile is not revived. The row keeps its
// seq, and with it its place among its owner's jobs, but the turn spent when it was claimed is not
// given back.
void JobStore::requeue(const std::string& id) {
  attempt("requeue a job", [&](sqlite3* db) {
    Statement(db,
              "UPDATE jobs SET state = 0, executor = '', started_ms = NULL "
              "WHERE id = ? AND state = 1")
        .bind(1, id)
        .run();
  });
  wake_workers();
}

void JobStore::set_handle(const std::string& id, const std::string& handle) {
  attempt("record a build's handle", [&](sqlite3* db) {
    Statement(db, "UPDATE jobs SET handle = ? WHERE id = ?")
        .bind(1, handle)
        .bind(2, id)
        .run();
  });
}

// Returns whether the job was still in the store; it may have expired while its build ran. A
// successful job keeps its disk reservation, since its directory stays until expire() hands it out
// for removal.
bool JobStore::finish(const std::string& id, bool succeeded,
                      const std::string& reason) {
  bool kept = false;
  std::int64_t released = 0;
  std::string owner;
  attempt("finish a job", [&](sqlite3* db) {
    Transaction transaction(db);
    released = 0;
    // A failed job's directory is gone already, and its disk with it.
    if (!succeeded) {
      // Read before the update below sets the column to 0. That zero also means that finishing a
      // failed job a second time releases nothing more.
      Statement reserved(db, "SELECT reserved, owner FROM jobs WHERE id = ?");
      reserved.bind(1, id);
      if (reserved.step()) {
        released = reserved.integer(0);
        owner = reserved.text(1);
      }
    }
    // A cancelled job keeps the reason its cancel gave it.
    Statement(db,
              "UPDATE jobs SET state = ?1, ended_ms = ?2, "
              "reserved = CASE WHEN ?1 = 3 THEN 0 ELSE reserved END, "
              "reason = CASE WHEN cancelled THEN reason ELSE ?4 END "
              "WHERE id = ?3")
        .bind(1, static_cast<std::int64_t>(succeeded ? JobState::kFinished
                                                     : JobState::kFailed))
        .bind(2, now_ms())
        .bind(3, id)
        .bind(4, succeeded ? std::string() : reason)
        .run();
    // Must directly follow the update, because changes() reports on the last statement only. The
    // update matches by id alone, so 0 means there is no such row.
    kept = changes(db) > 0;
    transaction.commit();
  });
  if (released > 0) release_disk(owner, static_cast<std::uint64_t>(released));
  // A slot of its owner's is free again.
  wake_workers();
  return kept;
}

// Neither checks the owner nor renews the contact time, unlike poll().
std::optional<JobRecord> JobStore::record(const std::string& id) {
  std::optional<JobRecord> job;
  attempt("look up a job", [&](sqlite3* db) {
    std::optional<Found> found = find_job(db, id);
    job.reset();
    if (found) job = std::move(found->record);
  });
  return job;
}

// Returns true only when a line was added to the log, which tells the two poll methods that what
// they have read is out of date.
bool JobStore::note_queue_place(const std::string& id) {
  // Read first, written only when the figures moved: most polls of a
  // waiting job find them as they were.
  std::string place;
  std::string noted;
  attempt("find a job's place in the queue", [&](sqlite3* db) {
    // A deferred transaction, so the place and the note last written come from one snapshot
    // without taking the write lock.
    Transaction snapshot(db, false);
    place = queue_place(db, id);
    if (place.empty()) return;
    Statement note(db, "SELECT queue_note FROM jobs WHERE id = ?");
    note.bind(1, id);
    if (note.step()) noted = note.text(0);
    snapshot.commit();
  });
  if (place.empty() || place == noted) return false;
  bool added = false;
  attempt("note a job's place in the queue", [&](sqlite3* db) {
    Transaction transaction(db);
    // Worked out again under the write lock, as the queue may have moved since the snapshot, or
    // the job may have been taken, in which case there is nothing to note.
    place = queue_place(db, id);
    added = false;
    if (place.empty()) return;
    // The condition on queue_note settles polls that race: the first writes its line, and the next
    // finds the same text stored, changes no row and leaves without adding it twice.
    Statement(db,
              "UPDATE jobs SET queue_note = ?1 WHERE id = ?2 AND "
              "queue_note != ?1")
        .bind(1, place)
        .bind(2, id)
        .run();
    if (changes(db) == 0) return;
    add_to_log(db, id, "[brax_server] " + place + "\n", true, limits_.max_log);
    transaction.commit();
    added = true;
  });
  return added;
}

// A job of another owner gets the same answer as one that does not exist, so an id reveals nothing
// to others. `view` is meaningful only with kFound.
Lookup JobStore::poll(const std::string& id, const std::string& owner,
                      JobView* view) {
  std::optional<Found> job;
  // A snapshot: the chunks read belong to the state read.
  const auto read_job = [&] {
    return attempt("poll a job", [&](sqlite3* db) {
      Transaction snapshot(db, false);
      job = find_job(db, id);
      // Leaves before the log is read, so another owner's output does not reach `view`.
      if (!job || job->record.owner != owner) return;
      view->state = job->record.state;
      view->log.clear();
      Statement chunks(db,
                       "SELECT data FROM log_chunks WHERE job = ? "
                       "ORDER BY rowid");
      chunks.bind(1, id);
      while (chunks.step()) view->log += chunks.text(0);
      snapshot.commit();
    });
  };
  // A queued job may gain a line about its place, and is then read again so that this very reply
  // carries it.
  bool read = read_job();
  if (read && job && job->record.owner == owner &&
      job->record.state == JobState::kQueued && note_queue_place(id))
    read = read_job();
  if (!read) return Lookup::kStoreFailed;
  if (!job || job->record.owner != owner) return Lookup::kUnknown;
  // Uses the state that was read, not the current one: a job that ends just after the snapshot is
  // not marked as read before its owner has seen the outcome. A failure here does not change the
  // answer, since the log is already in hand.
  attempt("renew a job", [&](sqlite3* db) {
    record_contact(db, *job, has_ended(job->record.state));
  });
  return Lookup::kFound;
}

Lookup JobStore::poll_encoded(const std::string& id, const std::string& owner,
                              JobState* state,
                              std::shared_ptr<const EncodedLog>* log) {
  std::optional<Found> job;
  // Held by shared pointer for the whole call, so it stays valid if the cache drops it meanwhile,
  // and a second read starts from the same point. It is looked up before the owner is known, but
  // handed out only after the owner check.
  const std::shared_ptr<const EncodedLog> known = encoded_logs_.find(id);
  std::string more;
  std::int64_t last_chunk = 0;
  // A snapshot: the chunks read belong to the state read. Chunks are only
  // ever appended, with rising rowids, so those past the last one taken in
  // are all that is new.
  const auto read_job = [&] {
    return attempt("poll a job", [&](sqlite3* db) {
      Transaction snapshot(db, false);
      more.clear();
      // Set back on each run, because a retry or second read collects anew everything past the
      // known log. With 12 as the last chunk known and 15 and 19 stored since, `more` gets those
      // two and last_chunk ends at 19.
      last_chunk = known ? known->last_chunk : 0;
      job = find_job(db, id);
      if (!job || job->record.owner != owner) return;
      Statement chunks(db,
                       "SELECT rowid, data FROM log_chunks WHERE job = ? AND "
                       "rowid > ? ORDER BY rowid");
      chunks.bind(1, id).bind(2, last_chunk);
      while (chunks.step()) {
        last_chunk = chunks.integer(0);
        more += chunks.text(1);
      }
      snapshot.commit();
    });
  };
  bool read = read_job();
  if (read && job && job->record.owner == owner &&
      job->record.state == JobState::kQueued && note_queue_place(id))
    read = read_job();
  if (!read) return Lookup::kStoreFailed;
  // Forgets the log only when the job is gone from the store; a request from the wrong owner
  // leaves the entry in place.
  if (!job) encoded_logs_.forget(id);
  if (!job || job->record.owner != owner) return Lookup::kUnknown;
  *state = job->record.state;
  // Nothing new was stored, so the encoded log is shared as it is. Otherwise only the added text
  // is passed on to extend the known one, which may be null on a first poll.
  if (known && last_chunk == known->last_chunk) {
    *log = known;
  } else {
    *log = extend_log(known, more, last_chunk);
    encoded_logs_.keep(id, *log);
  }
  attempt("renew a job", [&](sqlite3* db) {
    record_contact(db, *job, has_ended(job->record.state));
  });
  return Lookup::kFound;
}

std::string JobStore::log(const std::string& id) {
  std::string log;
  attempt("read a log", [&](sqlite3* db) {
    log.clear();
    Statement chunks(db,
                     "SELECT data FROM log_chunks WHERE job = ? "
                     "ORDER BY rowid");
    chunks.bind(1, id);
    while (chunks.step()) log += chunks.text(0);
  });
  return log;
}

// Asking for the download of an ended job counts as reading its outcome, for a failed job too.
// `record` is filled only for kReady.
DownloadCheck JobStore::check_download(const std::string& id,
                                       const std::string& owner,
                                       JobRecord* record) {
  std::optional<Found> job;
  if (!attempt("look up a download",
               [&](sqlite3* db) { job = find_job(db, id); }))
    return DownloadCheck::kStoreFailed;
  if (!job || job->record.owner != owner) return DownloadCheck::kUnknown;
  const JobState state = job->record.state;
  // Has to come before the record is moved out below, as record_contact() still needs its id.
  attempt("renew a job",
          [&](sqlite3* db) { record_contact(db, *job, has_ended(state)); });
  switch (state) {
    case JobState::kQueued:
    case JobState::kRunning:
      return DownloadCheck::kNotFinished;
    case JobState::kFailed:
      return DownloadCheck::kFailed;
    case JobState::kFinished:
      break;
  }
  *record = std::move(job->record);
  return DownloadCheck::kReady;
}

// Only the first download sets the time, so repeated downloads do not push back the expiry that
// expire() counts from it.
void JobStore::record_download(const std::string& id) {
  attempt("record a download", [&](sqlite3* db) {
    Statement(db,
              "UPDATE jobs SET downloaded_ms = ? WHERE id = ? AND "
              "downloaded_ms IS NULL")
        .bind(1, now_ms())
        .bind(2, id)
        .run();
  });
}

std::optional<std::vector<JobRecord>> JobStore::all_jobs() {
  std::vector<JobRecord> jobs;
  if (!attempt("list every job", [&](sqlite3* db) {
        jobs.clear();
        Statement select(db, std::string("SELECT ") + kRecordColumns +
                                 " FROM jobs j ORDER BY j.seq");
        while (select.step()) jobs.push_back(read_record(select));
      }))
    return std::nullopt;
  return jobs;
}

// Runs a real query on the jobs table by the same route as the other methods, so it fails when
// they would, for instance when no connection can be opened.
bool JobStore::answers() {
  return attempt("answer a health check", [](sqlite3* db) {
    Statement(db, "SELECT count(*) FROM jobs").run();
  });
}

// Reads state and log as poll() does, but checks no owner, renews no contact and notes no queue
// place, so looking at a job this way does not keep it from expiring.
std::optional<JobView> JobStore::peek(const std::string& id) {
  std::optional<JobView> view;
  attempt("peek at a job", [&](sqlite3* db) {
    view.reset();
    // A snapshot: the chunks read belong to the state read.
    Transaction snapshot(db, false);
    const std::optional<Found> job = find_job(db, id);
    if (!job) return;
    view = JobView{job->record.state, {}};
    Statement chunks(db,
                     "SELECT data FROM log_chunks WHERE job = ? "
                     "ORDER BY rowid");
    chunks.bind(1, id);
    while (chunks.step()) view->log += chunks.text(0);
    snapshot.commit();
  });
  return view;
}

// A queued job fails at once; a running one is only flagged, stays running until finish() is
// called, and then keeps this reason. The record returned shows the state before the cancel, which
// tells the caller whether there is a build to stop. A job that had already ended comes back
// unchanged, and nullopt means unknown id or database failure.
std::optional<JobRecord> JobStore::cancel(const std::string& id,
                                          const std::string& reason) {
  std::optional<JobRecord> job;
  bool failed = false;
  std::int64_t released = 0;
  // One transaction: whoever reads the failed state reads why, and a worker
  // that takes the job meanwhile finds it cancelled.
  if (!attempt("cancel a job",
               [&](sqlite3* db) {
                 job.reset();
                 failed = false;
                 released = 0;
                 Transaction transaction(db);
                 std::optional<Found> found = find_job(db, id);
                 if (!found) return;
                 job = std::move(found->record);
                 if (job->state != JobState::kQueued &&
                     job->state != JobState::kRunning)
                   return;
                 // Calls add_to_log() rather than append_log(), which would begin a second write
                 // transaction while this one holds the lock.
                 add_to_log(db, id, "[brax_server] " + reason + "\n", true,
                            limits_.max_log);
                 Statement(db,
                           "UPDATE jobs SET cancelled = 1, reason = ? "
                           "WHERE id = ?")
                     .bind(1, reason)
                     .bind(2, id)
                     .run();
                 if (job->state == JobState::kQueued) {
                   // The figure is read before it is zeroed; the total in memory is lowered only
                   // after the body is done, so that a retried body does not release it twice.
                   Statement reserved(db,
                                      "SELECT reserved FROM jobs WHERE id = ?");
                   reserved.bind(1, id);
                   if (reserved.step()) released = reserved.integer(0);
                   Statement(db,
                             "UPDATE jobs SET state = ?, ended_ms = ?, "
                             "reserved = 0 WHERE id = ?")
                       .bind(1, static_cast<std::int64_t>(JobState::kFailed))
                       .bind(2, now_ms())
                       .bind(3, id)
                       .run();
                   failed = true;
                 }
                 transaction.commit();
               }) ||
      !job)
    return std::nullopt;
  if (failed && released > 0)
    release_disk(job->owner, static_cast<std::uint64_t>(released));
  return job;
}

// Only leaves a request in the database for take_cancel_requests() to collect. True means the job
// is in the store, even if it has ended, not that it was cancelled. Asking again before the
// request is collected is harmless.
bool JobStore::request_cancel(const std::string& id) {
  bool known = false;
  attempt("ask for a cancel", [&](sqlite3* db) {
    Transaction transaction(db);
    known = find_job(db, id).has_value();
    if (!known) return;
    Statement(db, "INSERT OR IGNORE INTO cancel_requests(id) VALUES(?)")
        .bind(1, id)
        .run();
    transaction.commit();
  });
  return known;
}

// Hands out each collected request once: the rows are gone when this returns, so the caller has to
// act on the ids it gets.
std::vector<std::string> JobStore::take_cancel_requests() {
  std::vector<std::string> ids;
  attempt("take the cancel requests", [&](sqlite3* db) {
    ids.clear();
    // The immediate transaction keeps new requests out between the select and the delete; without
    // it, the unconditional delete could drop one that was not read.
    Transaction transaction(db);
    {
      Statement select(db, "SELECT id FROM cancel_requests");
      while (select.step()) ids.push_back(select.text(0));
    }
    if (!ids.empty()) execute(db, "DELETE FROM cancel_requests");
    transaction.commit();
  });
  return ids;
}

// Deletes the rows and logs of jobs without contact for `idle`, or downloaded longer ago than the
// grace time, whatever their state. The directories are not removed here but returned, and running
// jobs are listed by id instead, as their builds may still be using theirs.
Expired JobStore::expire(Clock::time_point now, Clock::duration idle) {
  Expired expired;
  std::map<std::string, std::uint64_t> released;
  std::vector<std::string> gone;
  attempt("expire jobs", [&](sqlite3* db) {
    expired = {};
    released.clear();
    gone.clear();
    Transaction transaction(db);
    std::vector<std::string> ids;
    {
      Statement stale(db,
                      "SELECT id, state, directory, reserved, owner FROM jobs "
                      "WHERE contact_ms <= ? OR downloaded_ms <= ?");
      // With now at 100000 ms and an idle time of 60000, jobs last heard from at 40000 or earlier
      // go. A job not downloaded has NULL in downloaded_ms, which the second comparison does not
      // match. Contact stops being renewed once the outcome is read, so from then on the idle time
      // runs out regardless of polls.
      stale.bind(1, to_ms(now - idle));
      stale.bind(2, to_ms(now - limits_.download_grace));
      while (stale.step()) {
        ids.push_back(stale.text(0));
        released[stale.text(4)] += static_cast<std::uint64_t>(stale.integer(3));
        if (static_cast<JobState>(stale.integer(1)) == JobState::kRunning)
          expired.running.push_back(ids.back());
        else
          expired.directories.emplace_back(stale.text(2));
      }
    }
    for (const std::string& id : ids) delete_job(db, id);
    transaction.commit();
    // Filled only after the commit, so the cached logs dropped below belong to jobs that are
    // really deleted.
    gone = std::move(ids);
  });
  for (const std::string& id : gone) encoded_logs_.forget(id);
  for (const auto& [owner, bytes] : released) release_disk(owner, bytes);
  return expired;
}

// The history has a table of its own, so a build stays listed after its job has expired. Durations
// are stored in whole milliseconds: 2.5 seconds becomes 2500.
void JobStore::record_build(const BuildRecord& build) {
  attempt("record a build", [&](sqlite3* db) {
    Transaction transaction(db);
    Statement(db,
              "INSERT INTO builds(id, owner, package, result, reason, "
              "queue_ms, build_ms, cache_warm, ended_ms, target, toolchain) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, build.id)
        .bind(2, build.owner)
        .bind(3, build.package)
        .bind(4, build.result)
        .bind(5, build.reason)
        .bind(6, static_cast<std::int64_t>(build.queue_seconds * 1000))
        .bind(7, static_cast<std::int64_t>(build.build_seconds * 1000))
        .bind(8, std::int64_t{build.cache_warm})
        .bind(9, to_ms(build.ended))
        .bind(10, build.target)
        .bind(11, build.toolchain)
        .run();
    // Trims by sequence number in the same transaction, so the table stays bounded. If 100 builds
    // were kept and the newest had seq 250, rows up to 150 would go.
    Statement(db,
              "DELETE FROM builds WHERE seq <= (SELECT max(seq) FROM builds) "
              "- ?")
        .bind(1, std::int64_t{kBuildsKept})
        .run();
    transaction.commit();
  });
}

std::vector<BuildRecord> JobStore::recent_builds() {
  std::vector<BuildRecord> builds;
  attempt("list the recent builds", [&](sqlite3* db) {
    builds.clear();
    // The columns fill a BuildRecord by position, so their order has to follow that of its fields.
    // Newest builds come first.
    Statement select(db,
                     "SELECT id, owner, package, result, reason, queue_ms, "
                     "build_ms, cache_warm, ended_ms, target, toolchain "
                     "FROM builds "
                     "ORDER BY seq DESC LIMIT ?");
    select.bind(1, std::int64_t{kBuildsKept});
    while (select.step())
      builds.push_back({select.text(0), select.text(1), select.text(2),
                        select.text(3), select.text(4),
                        static_cast<double>(select.integer(5)) / 1000,
                        static_cast<double>(select.integer(6)) / 1000,
                        select.integer(7) != 0, from_ms(select.integer(8)),
                        select.text(9), select.text(10)});
  });
  return builds;
}

void JobStore::shut_down() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex, so a worker that has just checked the flag cannot start waiting after
    // the notification and miss it. Nothing here clears it again: from now on next_job() returns
    // nullopt, while the other methods go on working.
    shut_down_ = true;
  }
  changed_.notify_all();
}

}  // namespace brax::server
