// The server's counters for operators: what every part of the service counts
// as it works (builds, bytes, refusals, connections, cache use, the crate
// store), and the scrape that writes them, with the state read at that
// moment, in Prometheus's text format. Thread-safe; counting never blocks on
// I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/layers/layer_store.h"
#include "server/mutex.h"

namespace brax::server {

// Observations counted into fixed buckets, as a Prometheus histogram.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending.
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  struct Counts {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, observations <= it
    double sum = 0;
    std::uint64_t count = 0;
  };
  Counts counts() const;

 private:
  const std::vector<double> bounds_;
  mutable Mutex mutex_;  // guards the three below
  std::vector<std::uint64_t> in_bucket_ GUARDED_BY(mutex_);
  double sum_ GUARDED_BY(mutex_) = 0;
  std::uint64_t count_ GUARDED_BY(mutex_) = 0;
};

// What a scrape reads at its moment rather than counts.
struct ScrapeState {
  std::map<std::string, std::uint64_t> jobs_by_state;  // "queued", ...
  std::uint64_t cache_bytes = 0;
  std::uint64_t cache_limit_bytes = 0;
  LayerCounts layers;
  // brax_build_info's labels.
  std::string version;
  std::string toolchain;
  std::string target;
  std::string executor;
};

class ServiceMetrics {
 public:
  // `targets`: the triples the server builds for ("" for the host), whose
  // builds are shown as zero before the first of them.
  explicit ServiceMetrics(const std::vector<std::string>& targets = {""});

  // A build for `target` ("" for the host) that ended: `result` is
  // succeeded, failed or cancelled. Times in seconds: from submission to
  // start, and the build itself.
  void count_build(std::string_view target, std::string_view result);
  void observe_queue_wait(double seconds) { queue_wait_.observe(seconds); }
  void observe_build(double seconds) { build_duration_.observe(seconds); }

  void add_upload_bytes(std::uint64_t bytes) { upload_bytes_ += bytes; }
  void add_download_bytes(std::uint64_t bytes) { download_bytes_ += bytes; }

  // A request or connection the service turned away: its HTTP status (0 for
  // a connection closed without one) and a short word for why.
  void count_refusal(int status, std::string_view reason);

  void connection_opened() { ++connections_; }
  void connection_closed() { --connections_; }
  int open_connections() const { return connections_; }

  // A build that found its warm cache (hit) or started cold (miss).
  void count_cache(bool warm) { ++(warm ? cache_hits_ : cache_misses_); }

  // The crate store's hook: a crate served from the store (hit) or fetched
  // into it.
  void count_crate(bool hit) { ++(hit ? crate_hits_ : crate_fetches_); }

  // The whole scrape, with `state` read by the caller just before.
  std::string render(const ScrapeState& state) const;

 private:
  Histogram queue_wait_;
  Histogram build_duration_;
  std::atomic<std::uint64_t> upload_bytes_{0};
  std::atomic<std::uint64_t> download_bytes_{0};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> cache_hits_{0};
  std::atomic<std::uint64_t> cache_misses_{0};
  std::atomic<std::uint64_t> crate_hits_{0};
  std::atomic<std::uint64_t> crate_fetches_{0};
  mutable Mutex mutex_;  // guards the two maps
  // By target ("host" for the host) and result.
  std::map<std::pair<std::string, std::string>, std::uint64_t> builds_
      GUARDED_BY(mutex_);
  std::map<std::pair<int, std::string>, std::uint64_t> refusals_
      GUARDED_BY(mutex_);
};

}  // namespace brax::server
