// A job's log in the Base64 text a /status reply carries, kept once per job:
// the replies made while the log stays as it is share one copy, and a log
// that grew is extended, sharing the text it had, instead of being read and
// encoded whole again. So a flood of polls on a long log costs about one
// log, not one per reply.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/mutex.h"

namespace brax::server {

// One form of a log; never changed once made.
struct EncodedLog {
  // Base64 of the log's whole 3-byte groups, in pieces that later forms of
  // the same log share.
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::string tail;      // padded Base64 of the last 0 to 2 bytes
  std::string raw_tail;  // those bytes
  // The store's position of the last chunk of the log taken in (0: none).
  std::int64_t last_chunk = 0;
  std::uint64_t text_size = 0;  // of pieces and tail together

  // The whole text, for tests.
  std::string text() const;
};

// A new form of `log` (null: an empty log) with `more` bytes of the log
// appended, taken in up to the chunk at `last_chunk`. It shares all pieces
// of `log` but a short last one, which it copies once into a longer one.
std::shared_ptr<const EncodedLog> extend_log(
    const std::shared_ptr<const EncodedLog>& log, std::string_view more,
    std::int64_t last_chunk);

// The latest form of each job's log. The forms of the jobs polled most
// recently are held up to `held_bytes` of text; past that a form lives as
// long as a reply carries it, and is found again meanwhile, so a log is
// never encoded twice while it is being sent. Thread-safe.
class EncodedLogs {
 public:
  explicit EncodedLogs(std::uint64_t held_bytes) : held_limit_(held_bytes) {}

  // The latest form known for job `id`, or null.
  std::shared_ptr<const EncodedLog> find(const std::string& id);
  // Records `log` as job `id`'s latest form unless a later one is known.
  void keep(const std::string& id, std::shared_ptr<const EncodedLog> log);
  // The job is gone.
  void forget(const std::string& id);

 private:
  struct Entry {
    std::weak_ptr<const EncodedLog> latest;
    std::shared_ptr<const EncodedLog> held;  // null once let go
    std::uint64_t used = 0;                  // when last found or kept
  };
  // Lets go of the least recently used form held; false when none is.
  bool let_go_of_oldest() REQUIRES(mutex_);

  const std::uint64_t held_limit_;
  // Guards the fields below; held for no I/O and no encoding.
  Mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mutex_);
  std::uint64_t held_bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t uses_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brax::server
