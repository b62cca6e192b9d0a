/*
 * Keeps each job in a map by id and, until a worker takes it, also in a first-in, first-out queue,
 * with one mutex guarding both and the jobs' changing fields. A job enters through add(), goes to
 * a worker in next_job(), gathers output through append_log() and ends in finish(). Jobs leave the
 * map when a finished one is taken or when expire() finds them idle. Shared pointers keep a job
 * alive for its worker after the map has dropped it.
 */
#include "server/job_store.h"

#include <algorithm>
#include <system_error>

namespace brax::server {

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
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// The answer can be outdated once the lock is released, so add() checks both limits again.
Refusal JobStore::room_for_job() const {
  std::lock_guard lock(mutex_);
  if (jobs_.size() >= static_cast<std::size_t>(limits_.max_jobs))
    return Refusal::kTooManyJobs;
  if (queue_.size() >= static_cast<std::size_t>(limits_.max_queued))
    return Refusal::kQueueFull;
  return Refusal::kNone;
}

Refusal JobStore::add(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= static_cast<std::size_t>(limits_.max_jobs))
      return Refusal::kTooManyJobs;
    if (queue_.size() >= static_cast<std::size_t>(limits_.max_queued))
      return Refusal::kQueueFull;
    job->last_contact = Clock::now();
    jobs_.emplace(job->id, job);
    // Moved only after the map has copied the pointer and the id has been read through it.
    queue_.push_back(std::move(job));
  }
  queued_.notify_one();
  return Refusal::kNone;
}

std::shared_ptr<Job> JobStore::next_job() {
  std::unique_lock lock(mutex_);
  queued_.wait(lock, [this] { return shut_down_ || !queue_.empty(); });
  // Shutdown wins over waiting work: jobs still queued are not handed out.
  if (shut_down_) return nullptr;
  std::shared_ptr<Job> job = std::move(queue_.front());
  queue_.pop_front();
  job->state = JobState::kRunning;
  return job;
}

void JobStore::append_log(Job& job, std::string_view text, bool note) {
  std::lock_guard lock(mutex_);
  if (note) {
    if (!job.log.empty() && job.log.back() != '\n') job.log += '\n';
    job.log += text;
    return;
  }
  if (job.log_truncated) return;
  // Notes and the marker can push the log past max_log, where a plain unsigned subtraction would
  // wrap. With a limit of 100 and 90 bytes logged, a 25-byte text gets its first 10 bytes in, then
  // the marker.
  const std::size_t room =
      limits_.max_log > job.log.size() ? limits_.max_log - job.log.size() : 0;
  if (text.size() <= room) {
    job.log += text;
    return;
  }
  job.log += text.substr(0, room);
  job.log += "\n[brax_server: log truncated at " +
             std::to_string(limits_.max_log) +
             " bytes; later output is dropped]\n";
  job.log_truncated = true;
}

bool JobStore::finish(Job& job, bool succeeded) {
  std::lock_guard lock(mutex_);
  job.state = succeeded ? JobState::kFinished : JobState::kFailed;
  return jobs_.contains(job.id);
}

std::optional<JobView> JobStore::poll(const std::string& id,
                                      const std::string& owner) {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->owner != owner)
    return std::nullopt;
  Job& job = *found->second;
  job.last_contact = Clock::now();
  return JobView{job.state, job.log};
}

std::shared_ptr<Job> JobStore::take_finished(const std::string& id,
                                             const std::string& owner,
                                             DownloadCheck* check) {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->owner != owner) {
    *check = DownloadCheck::kUnknown;
    return nullptr;
  }
  std::shared_ptr<Job> job = found->second;
  job->last_contact = Clock::now();
  switch (job->state) {
    case JobState::kQueued:
    case JobState::kRunning:
      *check = DownloadCheck::kNotFinished;
      return nullptr;
    case JobState::kFailed:
      *check = DownloadCheck::kFailed;
      return nullptr;
    case JobState::kFinished:
      break;
  }
  *check = DownloadCheck::kReady;
  // The local shared_ptr keeps the job alive past this erase, which also makes a second download
  // report kUnknown.
  jobs_.erase(found);
  return job;
}

std::vector<std::filesystem::path> JobStore::expire(Clock::time_point now,
                                                    Clock::duration idle) {
  std::vector<std::filesystem::path> directories;
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = *it->second;
    if (now - job.last_contact < idle) {
      ++it;
      continue;
    }
    // A running build still uses its directory, so it is only flagged here; its worker later gets
    // false from finish().
    if (job.state == JobState::kRunning) {
      job.stop_requested = true;
    } else {
      directories.push_back(job.directory);
      // Left in the queue, the job could still reach a worker after its directory was deleted.
      std::erase(queue_, it->second);
    }
    it = jobs_.erase(it);
  }
  return directories;
}

void JobStore::shut_down() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    for (auto& [id, job] : jobs_) job->stop_requested = true;
  }
  queued_.notify_all();
}

}  // namespace brax::server
