#include "server/jobs/job_store.h"

#include <sqlite3.h>

#include <system_error>

#include "common/fatal.h"
#include "server/build/beneath.h"

namespace brax::server {
namespace {

// Schema version in PRAGMA user_version; a database with another one is not
// ours to change.
constexpr int kSchemaVersion = 2;

// jobs: one row per job; seq orders the queue. state holds JobState as a
// number; times are milliseconds since the UNIX epoch. The log is kept as
// chunks in the order written, so appending never rewrites what is there;
// log_size is their total length.
constexpr const char* kSchema = R"(
CREATE TABLE jobs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL DEFAULT '',
  package TEXT NOT NULL DEFAULT '',
  state INTEGER NOT NULL,
  directory TEXT NOT NULL,
  executor TEXT NOT NULL DEFAULT '',
  handle TEXT NOT NULL DEFAULT '',
  log_offset INTEGER NOT NULL DEFAULT 0,
  log_size INTEGER NOT NULL DEFAULT 0,
  log_truncated INTEGER NOT NULL DEFAULT 0,
  submitted_ms INTEGER NOT NULL,
  started_ms INTEGER,
  ended_ms INTEGER,
  contact_ms INTEGER NOT NULL);
CREATE INDEX jobs_state ON jobs(state, seq);
CREATE TABLE log_chunks(job TEXT NOT NULL, data BLOB NOT NULL);
CREATE INDEX log_chunks_job ON log_chunks(job);
)";

std::int64_t to_ms(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             time.time_since_epoch())
      .count();
}

std::int64_t now_ms() { return to_ms(Clock::now()); }

[[noreturn]] void database_failure(sqlite3* db, std::string_view what) {
  fatal_stop("Job database failure (" + std::string(what) + ")",
             db ? sqlite3_errmsg(db) : "out of memory");
}

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()),
                           &statement_, nullptr) != SQLITE_OK)
      database_failure(db, sql);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(statement_, index, text.data(),
                            static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind_blob(int index, std::string_view data) {
    check(sqlite3_bind_blob(statement_, index, data.data(),
                            static_cast<int>(data.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }

  // True while there is a row to read.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) database_failure(db_, sqlite3_sql(statement_));
    return false;
  }
  void run() {
    while (step()) {
    }
  }

  std::int64_t integer(int column) const {
    return sqlite3_column_int64(statement_, column);
  }
  std::string text(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data),
                              static_cast<std::size_t>(size))
                : std::string();
  }

 private:
  void check(int result) {
    if (result != SQLITE_OK) database_failure(db_, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    database_failure(db, sql);
}

// BEGIN IMMEDIATE ... COMMIT; rolled back when left without commit().
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    execute(db_, "BEGIN IMMEDIATE");
  }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    execute(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

constexpr const char* kRecordColumns =
    "id, owner, state, directory, executor, handle, log_offset, package";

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
  return record;
}

std::optional<JobRecord> find_record(sqlite3* db, const std::string& id) {
  Statement select(
      db, std::string("SELECT ") + kRecordColumns + " FROM jobs WHERE id = ?");
  select.bind(1, id);
  if (!select.step()) return std::nullopt;
  return read_record(select);
}

void delete_job(sqlite3* db, const std::string& id) {
  Statement(db, "DELETE FROM log_chunks WHERE job = ?").bind(1, id).run();
  Statement(db, "DELETE FROM jobs WHERE id = ?").bind(1, id).run();
}

void touch(sqlite3* db, const std::string& id) {
  Statement(db, "UPDATE jobs SET contact_ms = ? WHERE id = ?")
      .bind(1, now_ms())
      .bind(2, id)
      .run();
}

}  // namespace

struct JobStore::Database {
  explicit Database(const std::filesystem::path& path) {
    const int opened = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK)
      fatal_stop("Failed to open the job database " + path.string(),
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
    // Another process on the same file (a second server by mistake) waits
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // WAL: a commit is one append to the log file, and a process killed
    // mid-write leaves the last committed state readable. NORMAL syncs at
    // checkpoints only: a killed server loses nothing, a power cut at most
    // the last moments.
    execute(db, "PRAGMA journal_mode=WAL");
    execute(db, "PRAGMA synchronous=NORMAL");
    Statement version(db, "PRAGMA user_version");
    version.step();
    const std::int64_t found = version.integer(0);
    if (found == 0) {
      Transaction transaction(db);
      execute(db, kSchema);
      execute(
          db,
          ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      transaction.commit();
    } else if (found == 1) {
      // Version 1 had no package names: its jobs build in a cache of their
      // owner's without one.
      Transaction transaction(db);
      execute(db,
              "ALTER TABLE jobs ADD COLUMN package TEXT NOT NULL DEFAULT ''");
      execute(
          db,
          ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      transaction.commit();
    } else if (found != kSchemaVersion) {
      fatal_stop("The job database " + path.string() +
                     " has an unknown layout (version " +
                     std::to_string(found) + ")",
                 "move it away to start with no jobs");
    }
  }
  ~Database() { sqlite3_close(db); }

  sqlite3* db = nullptr;
};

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
  return "error";
}

void remove_directory(const std::filesystem::path& directory) {
  // A job's project is the build's: removed beneath descriptors, no link
  // followed.
  remove_tree(directory.string());
}

JobStore::JobStore(const std::filesystem::path& database, StoreLimits limits)
    : limits_(limits), database_(std::make_unique<Database>(database)) {}

JobStore::~JobStore() = default;

int JobStore::count_locked(const char* where) const {
  Statement count(database_->db,
                  std::string("SELECT count(*) FROM jobs") + where);
  count.step();
  return static_cast<int>(count.integer(0));
}

Refusal JobStore::room_for_job() const {
  std::lock_guard lock(mutex_);
  if (count_locked("") >= limits_.max_jobs) return Refusal::kTooManyJobs;
  if (count_locked(" WHERE state = 0") >= limits_.max_queued)
    return Refusal::kQueueFull;
  return Refusal::kNone;
}

Refusal JobStore::add(const std::string& id,
                      const std::filesystem::path& directory,
                      const std::string& owner, const std::string& package) {
  {
    std::lock_guard lock(mutex_);
    if (count_locked("") >= limits_.max_jobs) return Refusal::kTooManyJobs;
    if (count_locked(" WHERE state = 0") >= limits_.max_queued)
      return Refusal::kQueueFull;
    const std::int64_t now = now_ms();
    Statement(database_->db,
              "INSERT INTO jobs(id, owner, state, directory, submitted_ms, "
              "contact_ms, package) VALUES(?, ?, 0, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, owner)
        .bind(3, directory.string())
        .bind(4, now)
        .bind(5, now)
        .bind(6, package)
        .run();
  }
  queued_.notify_one();
  return Refusal::kNone;
}

std::optional<JobRecord> JobStore::next_job(std::string_view executor) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (shut_down_) return std::nullopt;
    Transaction transaction(database_->db);
    std::optional<JobRecord> job;
    {
      Statement oldest(database_->db, std::string("SELECT ") + kRecordColumns +
                                          " FROM jobs WHERE state = 0 "
                                          "ORDER BY seq LIMIT 1");
      if (oldest.step()) job = read_record(oldest);
    }
    if (job) {
      Statement(database_->db,
                "UPDATE jobs SET state = 1, executor = ?, started_ms = ? "
                "WHERE id = ?")
          .bind(1, executor)
          .bind(2, now_ms())
          .bind(3, job->id)
          .run();
      transaction.commit();
      job->state = JobState::kRunning;
      job->executor = executor;
      return job;
    }
    transaction.commit();
    queued_.wait(lock);
  }
}

std::vector<JobRecord> JobStore::jobs_in_state(JobState state) const {
  std::lock_guard lock(mutex_);
  Statement select(database_->db, std::string("SELECT ") + kRecordColumns +
                                      " FROM jobs WHERE state = ? "
                                      "ORDER BY seq");
  select.bind(1, static_cast<std::int64_t>(state));
  std::vector<JobRecord> jobs;
  while (select.step()) jobs.push_back(read_record(select));
  return jobs;
}

std::vector<std::filesystem::path> JobStore::directories() const {
  std::lock_guard lock(mutex_);
  Statement select(database_->db, "SELECT directory FROM jobs");
  std::vector<std::filesystem::path> found;
  while (select.step()) found.emplace_back(select.text(0));
  return found;
}

void JobStore::append_locked(const std::string& id, std::string_view text,
                             bool note, const std::uint64_t* new_offset) {
  sqlite3* db = database_->db;
  Transaction transaction(db);
  Statement row(db,
                "SELECT log_size, log_truncated, "
                "(SELECT data FROM log_chunks WHERE job = ?1 "
                "ORDER BY rowid DESC LIMIT 1) FROM jobs WHERE id = ?1");
  row.bind(1, id);
  if (!row.step()) return;
  const std::size_t size = static_cast<std::size_t>(row.integer(0));
  bool truncated = row.integer(1) != 0;
  const std::string last_chunk = row.text(2);

  std::string added;
  if (note) {
    if (!last_chunk.empty() && last_chunk.back() != '\n') added += '\n';
    added += text;
  } else if (!truncated) {
    const std::size_t room =
        limits_.max_log > size ? limits_.max_log - size : 0;
    if (text.size() <= room) {
      added = text;
    } else {
      added = text.substr(0, room);
      added += "\n[brax_server: log truncated at " +
               std::to_string(limits_.max_log) +
               " bytes; later output is dropped]\n";
      truncated = true;
    }
  }
  if (!added.empty())
    Statement(db, "INSERT INTO log_chunks(job, data) VALUES(?, ?)")
        .bind(1, id)
        .bind_blob(2, added)
        .run();
  Statement(db,
            "UPDATE jobs SET log_size = log_size + ?, log_truncated = ? "
            "WHERE id = ?")
      .bind(1, static_cast<std::int64_t>(added.size()))
      .bind(2, std::int64_t{truncated})
      .bind(3, id)
      .run();
  if (new_offset)
    Statement(db, "UPDATE jobs SET log_offset = ? WHERE id = ?")
        .bind(1, static_cast<std::int64_t>(*new_offset))
        .bind(2, id)
        .run();
  transaction.commit();
}

void JobStore::append_log(const std::string& id, std::string_view text,
                          bool note) {
  std::lock_guard lock(mutex_);
  append_locked(id, text, note, nullptr);
}

void JobStore::append_output(const std::string& id, std::string_view text,
                             std::uint64_t new_offset) {
  std::lock_guard lock(mutex_);
  append_locked(id, text, false, &new_offset);
}

void JobStore::requeue(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    Statement(database_->db,
              "UPDATE jobs SET state = 0, executor = '', started_ms = NULL "
              "WHERE id = ? AND state = 1")
        .bind(1, id)
        .run();
  }
  queued_.notify_one();
}

void JobStore::set_handle(const std::string& id, const std::string& handle) {
  std::lock_guard lock(mutex_);
  Statement(database_->db, "UPDATE jobs SET handle = ? WHERE id = ?")
      .bind(1, handle)
      .bind(2, id)
      .run();
}

bool JobStore::finish(const std::string& id, bool succeeded) {
  std::lock_guard lock(mutex_);
  Statement update(database_->db,
                   "UPDATE jobs SET state = ?, ended_ms = ? WHERE id = ?");
  update
      .bind(1, static_cast<std::int64_t>(succeeded ? JobState::kFinished
                                                   : JobState::kFailed))
      .bind(2, now_ms())
      .bind(3, id)
      .run();
  return sqlite3_changes(database_->db) > 0;
}

std::optional<JobView> JobStore::poll(const std::string& id,
                                      const std::string& owner) {
  std::lock_guard lock(mutex_);
  sqlite3* db = database_->db;
  Transaction transaction(db);
  const std::optional<JobRecord> job = find_record(db, id);
  if (!job || job->owner != owner) return std::nullopt;
  touch(db, id);
  JobView view{job->state, {}};
  Statement chunks(db,
                   "SELECT data FROM log_chunks WHERE job = ? "
                   "ORDER BY rowid");
  chunks.bind(1, id);
  while (chunks.step()) view.log += chunks.text(0);
  transaction.commit();
  return view;
}

std::string JobStore::log(const std::string& id) const {
  std::lock_guard lock(mutex_);
  Statement chunks(database_->db,
                   "SELECT data FROM log_chunks WHERE job = ? "
                   "ORDER BY rowid");
  chunks.bind(1, id);
  std::string log;
  while (chunks.step()) log += chunks.text(0);
  return log;
}

std::optional<JobRecord> JobStore::take_finished(const std::string& id,
                                                 const std::string& owner,
                                                 DownloadCheck* check) {
  std::lock_guard lock(mutex_);
  sqlite3* db = database_->db;
  Transaction transaction(db);
  std::optional<JobRecord> job = find_record(db, id);
  if (!job || job->owner != owner) {
    *check = DownloadCheck::kUnknown;
    return std::nullopt;
  }
  switch (job->state) {
    case JobState::kQueued:
    case JobState::kRunning:
      *check = DownloadCheck::kNotFinished;
      break;
    case JobState::kFailed:
      *check = DownloadCheck::kFailed;
      break;
    case JobState::kFinished:
      *check = DownloadCheck::kReady;
      break;
  }
  if (*check != DownloadCheck::kReady) {
    touch(db, id);
    transaction.commit();
    return std::nullopt;
  }
  delete_job(db, id);
  transaction.commit();
  return job;
}

Expired JobStore::expire(Clock::time_point now, Clock::duration idle) {
  std::lock_guard lock(mutex_);
  sqlite3* db = database_->db;
  Transaction transaction(db);
  Expired expired;
  std::vector<std::string> ids;
  {
    Statement stale(db,
                    "SELECT id, state, directory FROM jobs WHERE contact_ms "
                    "<= ?");
    stale.bind(1, to_ms(now - idle));
    while (stale.step()) {
      ids.push_back(stale.text(0));
      if (static_cast<JobState>(stale.integer(1)) == JobState::kRunning)
        expired.running.push_back(ids.back());
      else
        expired.directories.emplace_back(stale.text(2));
    }
  }
  for (const std::string& id : ids) delete_job(db, id);
  transaction.commit();
  return expired;
}

void JobStore::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  queued_.notify_all();
}

}  // namespace brax::server
