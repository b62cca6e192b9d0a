#include "server/jobs/job_database.h"

#include <sqlite3.h>

#include "common/fatal.h"

namespace brax::server {
namespace {

// Schema version in PRAGMA user_version; a database with another one is not
// ours to change.
constexpr int kSchemaVersion = 6;

// jobs: one row per job; seq orders the queue. state holds JobState as a
// number; times are milliseconds since the UNIX epoch. The log is kept as
// chunks in the order written, so appending never rewrites what is there;
// log_size is their total length. reserved is the disk the job holds against
// the budget; read_ms is when its outcome was first read (from then on it no
// longer counts against the job limits and polls no longer renew it),
// downloaded_ms when its artifacts were first handed over. turns: when each
// identity's last build started, in a counter of starts, for the queue's
// round robin. cancel_requests: ids another process (the jobs command) asked
// the running server to cancel. cancelled marks a job the operator cancelled
// (it ends failed), reason is an ended job's one line on why it failed, and
// queue_note the place in the queue its log last told. builds: the last
// builds that ended, as the status page lists them, kept across restarts and
// after their jobs are gone.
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
  contact_ms INTEGER NOT NULL,
  reserved INTEGER NOT NULL DEFAULT 0,
  read_ms INTEGER,
  downloaded_ms INTEGER,
  cancelled INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  queue_note TEXT NOT NULL DEFAULT '',
  target TEXT NOT NULL DEFAULT '',
  toolchain TEXT NOT NULL DEFAULT '');
CREATE INDEX jobs_state ON jobs(state, seq);
CREATE TABLE log_chunks(job TEXT NOT NULL, data BLOB NOT NULL);
CREATE INDEX log_chunks_job ON log_chunks(job);
CREATE TABLE turns(owner TEXT PRIMARY KEY, served INTEGER NOT NULL);
CREATE TABLE cancel_requests(id TEXT PRIMARY KEY);
CREATE TABLE builds(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  owner TEXT NOT NULL,
  package TEXT NOT NULL,
  result TEXT NOT NULL,
  reason TEXT NOT NULL,
  queue_ms INTEGER NOT NULL,
  build_ms INTEGER NOT NULL,
  cache_warm INTEGER NOT NULL,
  ended_ms INTEGER NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  toolchain TEXT NOT NULL DEFAULT '');
)";

// What version 3 added to version 2.
constexpr const char* kFromVersion2 = R"(
ALTER TABLE jobs ADD COLUMN reserved INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN read_ms INTEGER;
ALTER TABLE jobs ADD COLUMN downloaded_ms INTEGER;
CREATE TABLE turns(owner TEXT PRIMARY KEY, served INTEGER NOT NULL);
)";

// What version 4 added to version 3.
constexpr const char* kFromVersion3 = R"(
CREATE TABLE cancel_requests(id TEXT PRIMARY KEY);
)";

// What version 5 added to version 4.
constexpr const char* kFromVersion4 = R"(
ALTER TABLE jobs ADD COLUMN cancelled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN queue_note TEXT NOT NULL DEFAULT '';
CREATE TABLE builds(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  owner TEXT NOT NULL,
  package TEXT NOT NULL,
  result TEXT NOT NULL,
  reason TEXT NOT NULL,
  queue_ms INTEGER NOT NULL,
  build_ms INTEGER NOT NULL,
  cache_warm INTEGER NOT NULL,
  ended_ms INTEGER NOT NULL);
)";

// What version 6 added to version 5: each job's target and toolchain. The
// jobs of earlier versions get neither, so build for the server's first
// target with its default toolchain, as they would have.
constexpr const char* kFromVersion5 = R"(
ALTER TABLE jobs ADD COLUMN target TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN toolchain TEXT NOT NULL DEFAULT '';
ALTER TABLE builds ADD COLUMN target TEXT NOT NULL DEFAULT '';
ALTER TABLE builds ADD COLUMN toolchain TEXT NOT NULL DEFAULT '';
)";

[[noreturn]] void throw_failure(sqlite3* db, int code) {
  throw DatabaseError{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

void set_version(sqlite3* db) {
  execute(db,
          ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
}

// Creates or upgrades the schema; throws DatabaseError, fatal stop for a
// database of an unknown layout.
void prepare_schema(sqlite3* db, const std::filesystem::path& path) {
  // WAL: a commit is one append to the log file, readers never wait for the
  // writer, and a process killed mid-write leaves the last committed state
  // readable.
  execute(db, "PRAGMA journal_mode=WAL");
  Statement version(db, "PRAGMA user_version");
  version.step();
  const std::int64_t found = version.integer(0);
  if (found == kSchemaVersion) return;
  Transaction transaction(db);
  if (found == 0) {
    execute(db, kSchema);
  } else if (found >= 1 && found <= 5) {
    // Version 1 had no package names: its jobs build in a cache of their
    // owner's without one.
    if (found == 1)
      execute(db,
              "ALTER TABLE jobs ADD COLUMN package TEXT NOT NULL DEFAULT ''");
    if (found <= 2) execute(db, kFromVersion2);
    if (found <= 3) execute(db, kFromVersion3);
    if (found <= 4) execute(db, kFromVersion4);
    execute(db, kFromVersion5);
  } else {
    fatal_stop("The job database " + path.string() +
                   " has an unknown layout (version " + std::to_string(found) +
                   ")",
               "move it away to start with no jobs");
  }
  set_version(db);
  transaction.commit();
}

}  // namespace

bool DatabaseError::out_of_space() const {
  const int primary = code & 0xff;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

JobDatabase::JobDatabase(const std::filesystem::path& path) : path_(path) {
  sqlite3* db = nullptr;
  try {
    db = open_connection();
    prepare_schema(db, path_);
  } catch (const DatabaseError& error) {
    if (db) sqlite3_close(db);
    fatal_stop("Failed to open the job database " + path_.string(),
               error.message);
  }
  idle_.push_back(db);
}

JobDatabase::~JobDatabase() {
  for (sqlite3* db : idle_) sqlite3_close(db);
}

sqlite3* JobDatabase::open_connection() const {
  sqlite3* db = nullptr;
  // NOMUTEX: a connection serves one thread at a time (see Lease).
  const int opened = sqlite3_open_v2(
      path_.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  if (opened != SQLITE_OK) {
    DatabaseError error{opened,
                        db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)};
    sqlite3_close(db);
    throw error;
  }
  // Writers of this server (and a second server by mistake) wait for each
  // other instead of failing at once; every write transaction is short.
  sqlite3_busy_timeout(db, 10000);
  try {
    // NORMAL syncs at checkpoints only: a killed server loses nothing, a
    // power cut at most the last moments.
    execute(db, "PRAGMA synchronous=NORMAL");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

JobDatabase::Lease JobDatabase::lease() {
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Lease(*this, db);
    }
  }
  return Lease(*this, open_connection());
}

JobDatabase::Lease::~Lease() {
  MutexLock lock(database_.mutex_);
  database_.idle_.push_back(db_);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const int result = sqlite3_prepare_v2(
      db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
  if (result != SQLITE_OK) throw_failure(db, result);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text(statement_, index, text.data(),
                          static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view data) {
  check(sqlite3_bind_blob(statement_, index, data.data(),
                          static_cast<int>(data.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

bool Statement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result != SQLITE_DONE) throw_failure(db_, result);
  return false;
}

void Statement::run() {
  while (step()) {
  }
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  return data ? std::string(static_cast<const char*>(data),
                            static_cast<std::size_t>(size))
              : std::string();
}

void Statement::check(int result) {
  if (result != SQLITE_OK) throw_failure(db_, result);
}

void execute(sqlite3* db, const char* sql) {
  const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) throw_failure(db, result);
}

int changes(sqlite3* db) { return sqlite3_changes(db); }

Transaction::Transaction(sqlite3* db, bool writes) : db_(db) {
  execute(db_, writes ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  execute(db_, "COMMIT");
  done_ = true;
}

}  // namespace brax::server
