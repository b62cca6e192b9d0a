// The server's one error convention, and the small result type that carries
// it. Every module of src/server follows it:
//
// - A fatal stop (common/fatal.h) only at start-up: reading the flags, the
//   state directory, the certificates, the job database, the sandbox probe.
//   The operator sees why at once, and nothing is running yet.
// - After start-up nothing stops the service. An operation that can fail
//   returns an Outcome (or an optional with a reason beside it): success,
//   or the reason as a sentence fit for a log line ("cannot create /x: No
//   space left on device").
// - A failure inside one request fails that request: a 5xx reply and a line
//   in the server's log. A failure inside one build fails that job: the
//   reason is the last line of its log and its status is "error".
// - Each thread's entry catches what escapes from below it (request
//   threads, workers, the Slurm follower) and turns it into the above; the
//   out-of-memory report (common/out_of_memory.h) is installed at start.
// - No failure is dropped: an Outcome is acted on or logged, never ignored.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace brax::server {

class [[nodiscard]] Outcome {
 public:
  static Outcome success() { return Outcome(); }
  // `reason` must not be empty.
  static Outcome failure(std::string reason) {
    Outcome outcome;
    outcome.reason_ = std::move(reason);
    return outcome;
  }
  // "cannot <doing>: <error's text>" when `error` is set, else success.
  static Outcome of(const std::error_code& error, const std::string& doing) {
    if (!error) return success();
    return failure("cannot " + doing + ": " + error.message());
  }

  bool ok() const { return reason_.empty(); }
  // Why it failed; empty on success.
  const std::string& reason() const { return reason_; }

 private:
  Outcome() = default;
  std::string reason_;
};

// Runs `body` at a thread's boundary: what it throws becomes a failure
// naming `where`, so the caller fails one request or one job with it.
template <typename Body>
Outcome run_guarded(const char* where, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& failure) {
    return Outcome::failure(std::string(where) + ": " + failure.what());
  } catch (...) {
    return Outcome::failure(std::string(where) + ": unknown exception");
  }
}

}  // namespace brax::server
