/*
 * Runs a list of checks on a background thread and keeps the outcome of the last complete round.
 * The constructor runs one round on the caller's thread before it starts the loop, so report() has
 * real results from the start. Each round builds its report without the lock and puts it in place
 * whole, and report() copies it out under the same mutex, so a slow check never delays a reader.
 */
#include "server/ops/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_descriptor.h"

namespace brax::server {

HealthMonitor::HealthMonitor(std::vector<HealthCheck> checks,
                             std::chrono::milliseconds interval)
    : checks_(std::move(checks)), interval_(interval) {
  run_checks();
  thread_ = std::thread([this] {
    MutexLock lock(mutex_);
    for (;;) {
      const auto due = std::chrono::steady_clock::now() + interval_;
      // The deadline is fixed before the wait, so a spurious wake-up sleeps only for what is left
      // of the interval.
      while (!stopping_ &&
             wake_.wait_until(lock, due) == std::cv_status::no_timeout) {
      }
      if (stopping_) return;
      lock.unlock();
      run_checks();
      lock.lock();
    }
  });
}

HealthMonitor::~HealthMonitor() {
  {
    // Set under the lock, so the loop cannot miss the change between testing stopping_ and going
    // to sleep.
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HealthMonitor::run_checks() {
  HealthReport report;
  report.ready = true;
  for (const HealthCheck& check : checks_) {
    std::string result;
    // A throwing check counts as failed, with what() as its reason; left uncaught on the thread,
    // the exception would end the process.
    try {
      result = check.run();
    } catch (const std::exception& error) {
      result = error.what();
    }
    if (!result.empty()) report.ready = false;
    report.results.emplace_back(check.name, std::move(result));
  }
  MutexLock lock(mutex_);
  report_ = std::move(report);
}

HealthReport HealthMonitor::report() const {
  MutexLock lock(mutex_);
  return report_;
}

std::string check_writable(const std::filesystem::path& directory) {
  // The name is fixed, so a probe left by an interrupted run would make O_EXCL fail; hence the
  // unlink before the open.
  const std::filesystem::path probe = directory / ".ready-probe";
  // O_EXCL and O_NOFOLLOW: never through a link, never an existing file.
  ::unlink(probe.c_str());
  const FileDescriptor file(
      ::open(probe.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0)
    return "cannot create a file in " + directory.string() + ": " +
           std::strerror(errno);
  if (::unlink(probe.c_str()) != 0)
    return "cannot remove a file in " + directory.string() + ": " +
           std::strerror(errno);
  return "";
}

}  // namespace brax::server
