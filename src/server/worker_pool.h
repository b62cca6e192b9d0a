// The bounded set of threads that take queued jobs from the store and build
// them one at a time each.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/job_store.h"

namespace brax::server {

struct BuildSettings {
  std::vector<std::string> command;
  std::chrono::milliseconds time_limit;
};

class WorkerPool {
 public:
  // Starts `workers` threads at once.
  WorkerPool(JobStore& store, BuildSettings settings, int workers);
  // Shuts the store down, which stops running builds, and joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  void work();
  void build(Job& job);

  JobStore& store_;
  const BuildSettings settings_;
  std::vector<std::thread> threads_;
};

}  // namespace brax::server
