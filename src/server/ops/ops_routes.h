// The operator's routes: the status page and its script, the overview and
// live log it reads, cancelling a job, the scrape of the metrics and the
// health probes. Who may call which is the listener's check (see
// build_server.cpp's table); these answer every job, whoever owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/cache/build_cache.h"
#include "server/http/routes.h"
#include "server/jobs/job_store.h"
#include "server/layers/layer_store.h"
#include "server/mutex.h"
#include "server/ops/health.h"
#include "server/ops/job_ledger.h"
#include "server/ops/metrics.h"

namespace brax::server {

// What the server is, for brax_build_info and the page's heading.
struct ServerFacts {
  std::string version;
  std::string toolchain;  // the cargo builds run
  std::string target;     // of a job that names none; "" for the host
  // Every target the server builds for ("" for the host), in the order of
  // its ports; empty: `target` alone.
  std::vector<std::string> targets;
  std::string executor;
  int workers = 0;
  std::uint64_t cache_limit = 0;  // bytes
  std::uint64_t disk_budget = 0;  // bytes, all kept jobs
};

// Why a cancelled job failed: its log's one line about it, and its reason
// everywhere it is shown.
inline constexpr const char* kCancelledReason = "cancelled by the operator";

class OpsRoutes {
 public:
  // `stop_build` stops the running build of a job the store keeps; the
  // worker then fails the job.
  OpsRoutes(JobStore& store, JobLedger& ledger, ServiceMetrics& metrics,
            const HealthMonitor& health, const BuildCache& cache,
            std::filesystem::path state_dir, ServerFacts facts,
            std::function<void(const std::string& id)> stop_build,
            const LayerStore* layers = nullptr);

  Reply page() const;      // GET /: the status page, HTML
  Reply script() const;    // GET /ops/page.js: the page's script
  Reply overview() const;  // GET /ops/jobs: queue, builds, cache, disk
  // GET /ops/list: every job the store keeps, for the jobs command:
  // {"now_ms":..., "jobs":[{"id","state","package","owner","submitted_ms",
  // "started_ms","ended_ms"}]}, times 0 when not yet.
  Reply list() const;
  Reply metrics() const;  // GET /metrics
  Reply livez() const;    // GET /livez: 200 while the server answers
  // GET /favicon.ico: 204 and no icon, so the browser showing the status
  // page asks for one without a 404 in the log.
  Reply favicon() const;
  Reply readyz() const;  // GET /readyz: 200 ready, 503 with the reasons

  // POST {"id":...} -> {"state":..., "log":"<the last 64 KiB as text>"}
  Reply log(const std::string& body) const;
  // POST {"id":...}: cancels a queued or running job -> 200
  // {"cancelled":"<id>"}; 404 unknown, 409 already ended.
  Reply cancel(const std::string& body);

  // The cancel behind the route and the jobs command's requests.
  Reply cancel_job(const std::string& id);

 private:
  std::uint64_t jobs_disk_use() const;

  JobStore& store_;
  JobLedger& ledger_;
  ServiceMetrics& metrics_;
  const HealthMonitor& health_;
  const BuildCache& cache_;
  const LayerStore* const layers_;  // may be null
  const std::filesystem::path state_dir_;
  const ServerFacts facts_;
  const std::function<void(const std::string&)> stop_build_;
  // The jobs' disk use is walked at most every few seconds, however many
  // pages poll.
  mutable Mutex disk_mutex_;  // guards the two below
  mutable std::uint64_t disk_bytes_ GUARDED_BY(disk_mutex_) = 0;
  mutable Clock::time_point disk_measured_ GUARDED_BY(disk_mutex_){};
};

// The status page and its script, as served.
const std::string& status_page_html();
const std::string& status_page_script();

}  // namespace brax::server
