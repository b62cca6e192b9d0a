#include "server/worker_pool.h"

#include "server/build_runner.h"

namespace brax::server {

WorkerPool::WorkerPool(JobStore& store, BuildSettings settings, int workers)
    : store_(store), settings_(std::move(settings)) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  store_.shut_down();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::work() {
  while (std::shared_ptr<Job> job = store_.next_job()) build(*job);
}

void WorkerPool::build(Job& job) {
  std::string command_line = "$";
  for (const std::string& word : settings_.command) command_line += " " + word;
  store_.append_log(job, "[brax_server] " + command_line + "\n", true);

  const BuildResult result =
      run_build(settings_.command, job.directory, settings_.time_limit,
                job.stop_requested,
                [&](std::string_view text) { store_.append_log(job, text); });
  const bool succeeded = result.end == BuildEnd::kSucceeded;
  store_.append_log(job,
                    std::string("[brax_server] build ") +
                        (succeeded ? "succeeded" : "failed") + ": " +
                        result.summary + "\n",
                    true);
  // Only a finished job's directory is still needed, for its download. A
  // failed job's goes before its state is published, so a client that sees
  // "error" never finds its files still on disk.
  if (!succeeded) remove_directory(job.directory);
  const bool kept = store_.finish(job, succeeded);
  if (succeeded && !kept) remove_directory(job.directory);
}

}  // namespace brax::server
