// The SQLite file under the job store: its schema, a pool of connections (one
// per thread at a time, so readers under WAL never wait for a writer and no
// lock of ours is held while SQLite works), and statements and transactions
// that throw DatabaseError. Internal to jobs/: the store catches every
// DatabaseError at its own surface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brax::server {

// A failed SQLite call: its result code and message.
struct DatabaseError {
  int code = 0;
  std::string message;
  // The file system is full (or refused to grow a file SQLite needs).
  bool out_of_space() const;
};

class JobDatabase {
 public:
  // Opens `path`, creating or upgrading its schema. Fatal stop when it cannot
  // be opened or is not a job database of this server (start-up only).
  explicit JobDatabase(const std::filesystem::path& path);
  ~JobDatabase();
  JobDatabase(const JobDatabase&) = delete;
  JobDatabase& operator=(const JobDatabase&) = delete;

  // A connection for the calling thread until the lease ends. Throws
  // DatabaseError when a new one cannot be opened.
  class Lease {
   public:
    Lease(JobDatabase& database, sqlite3* db) : database_(database), db_(db) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* get() const { return db_; }

   private:
    JobDatabase& database_;
    sqlite3* db_;
  };
  Lease lease();

 private:
  sqlite3* open_connection() const;

  const std::filesystem::path path_;
  Mutex mutex_;  // guards idle_ (no SQLite call is made under it)
  std::vector<sqlite3*> idle_ GUARDED_BY(mutex_);
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view data);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // True while there is a row to read.
  bool step();
  void run();

  std::int64_t integer(int column) const;
  bool is_null(int column) const;
  std::string text(int column) const;

 private:
  void check(int result);
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs `sql` (several statements allowed); throws DatabaseError.
void execute(sqlite3* db, const char* sql);

// Rows the last statement changed.
int changes(sqlite3* db);

// BEGIN IMMEDIATE ... COMMIT (or BEGIN DEFERRED, a snapshot for reading);
// rolled back when left without commit().
class Transaction {
 public:
  explicit Transaction(sqlite3* db, bool writes = true);
  ~Transaction();
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace brax::server
