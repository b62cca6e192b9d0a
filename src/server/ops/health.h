// Whether the server can take work: named checks (the job store answers, the
// state directory takes a new file, the sandbox still runs a build) run on a
// thread of their own every interval, so /readyz answers from the last round
// without I/O, turns unready within one interval and a check's run of a
// failing check, and ready again by itself once the checks pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/mutex.h"

namespace brax::server {

struct HealthCheck {
  std::string name;
  // "" when the check holds, otherwise why not.
  std::function<std::string()> run;
};

struct HealthReport {
  bool ready = false;
  // Each check's name and its result ("" when it holds).
  std::vector<std::pair<std::string, std::string>> results;
};

class HealthMonitor {
 public:
  // Runs the checks once before returning, then every `interval`.
  HealthMonitor(std::vector<HealthCheck> checks,
                std::chrono::milliseconds interval);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  HealthReport report() const;

 private:
  void run_checks();

  const std::vector<HealthCheck> checks_;
  const std::chrono::milliseconds interval_;
  mutable Mutex mutex_;  // guards report_ and stopping_
  ConditionVariable wake_;
  HealthReport report_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// "" when a new file can be made (and removed) in `directory`, which only
// the server writes; otherwise the error.
std::string check_writable(const std::filesystem::path& directory);

}  // namespace brax::server
