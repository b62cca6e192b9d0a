/*
 * Counts what the service does and renders it all as one Prometheus scrape. Plain totals are
 * atomics, while the labelled counts and the histograms sit behind mutexes held only for a few
 * memory operations. render() takes copies of the locked data first and formats them afterwards,
 * so a scrape does not hold up the counting. The values are read one after another, so a scrape
 * taken under load is not a single instant: two related totals may differ by events that arrived
 * in between.
 */
#include "server/ops/metrics.h"

#include <algorithm>

#include "server/ops/exposition.h"

namespace brax::server {
namespace {

// A job waits from seconds (an idle server) to many minutes (a full queue).
const std::vector<double> kQueueWaitBounds = {0.1, 0.5, 1,   2.5, 5,   10,
                                              30,  60,  120, 300, 600, 1800};
// Builds take from a second (warm, nothing changed) to an hour (the CPU
// limit).
const std::vector<double> kBuildBounds = {1,   2.5, 5,   10,   30,   60,
                                          120, 300, 600, 1200, 1800, 3600};

// A target as its label shows it: the triple, or "host".
std::string target_label(std::string_view target) {
  return target.empty() ? std::string("host") : std::string(target);
}

// Results and states shown as zero before the first of them, so a rate()
// over them starts at the first build rather than after it.
constexpr const char* kResults[] = {"succeeded", "failed", "cancelled"};
// These names are also the lookup keys into jobs_by_state, and only they are written: a state word
// missing here would not show in brax_jobs.
constexpr const char* kStates[] = {"queued", "running", "finished", "failed",
                                   "cancelled"};

}  // namespace

// The size is read from bounds_, not from the parameter, which has been moved from by then. This
// relies on bounds_ being declared before in_bucket_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), in_bucket_(bounds_.size(), 0) {}

void Histogram::observe(double value) {
  // lower_bound finds the first bound not less than the value, so a bound belongs to its own
  // bucket, as the format's "at most" asks. With bounds 1, 2.5 and 5, the value 2.5 goes to index
  // 1 and 2.6 to index 2. The bounds never change, so the search needs no lock.
  const std::size_t bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) -
      bounds_.begin());
  MutexLock lock(mutex_);
  // A value above the last bound has no bucket of its own, such as a build of 4000 seconds against
  // a last bound of 3600. It shows only in the sum and in the count, which serves as the +Inf
  // bucket.
  if (bucket < in_bucket_.size()) ++in_bucket_[bucket];
  sum_ += value;
  ++count_;
}

Histogram::Counts Histogram::counts() const {
  Counts counts;
  counts.bounds = bounds_;
  MutexLock lock(mutex_);
  // Buckets are stored separately, so observe() touches just one, and are added up here: 2, 0 and
  // 3 become 2, 2 and 5. Reading them with the sum and count under one lock keeps the histogram
  // consistent in itself.
  std::uint64_t running = 0;
  for (const std::uint64_t in : in_bucket_) {
    running += in;
    counts.cumulative.push_back(running);
  }
  counts.sum = sum_;
  counts.count = count_;
  return counts;
}

ServiceMetrics::ServiceMetrics(const std::vector<std::string>& targets)
    : queue_wait_(kQueueWaitBounds), build_duration_(kBuildBounds) {
  // Makes the zero entry for each pair of target and result. A target listed twice lands on the
  // same key and does no harm.
  for (const std::string& target : targets)
    for (const char* result : kResults)
      builds_[{target_label(target), result}] = 0;
}

void ServiceMetrics::count_build(std::string_view target,
                                 std::string_view result) {
  MutexLock lock(mutex_);
  // A pair not prepared by the constructor is created at zero and becomes 1 here, so a build for
  // an unlisted target still gets a series.
  ++builds_[{target_label(target), std::string(result)}];
}

void ServiceMetrics::count_refusal(int status, std::string_view reason) {
  MutexLock lock(mutex_);
  ++refusals_[{status, std::string(reason)}];
}

std::string ServiceMetrics::render(const ScrapeState& state) const {
  MetricsText out;
  out.begin("brax_build_info", "gauge",
            "The server's version, toolchain, target and executor; always 1.");
  // The explicit type picks the integer overload; a plain 1 would be ambiguous between double and
  // std::uint64_t.
  out.sample("brax_build_info",
             {{"version", state.version},
              {"toolchain", state.toolchain},
              {"target", state.target},
              {"executor", state.executor}},
             std::uint64_t{1});

  std::map<std::pair<std::string, std::string>, std::uint64_t> builds;
  std::map<std::pair<int, std::string>, std::uint64_t> refusals;
  {
    // One lock covers both copies, and the text is built from them after it is released.
    MutexLock lock(mutex_);
    builds = builds_;
    refusals = refusals_;
  }
  out.begin("brax_builds_total", "counter",
            "Builds that ended, by target and result.");
  for (const auto& [key, count] : builds)
    out.sample("brax_builds_total",
               {{"target", key.first}, {"result", key.second}}, count);

  out.begin("brax_jobs", "gauge", "Jobs the store keeps now, by state.");
  for (const char* name : kStates) {
    // A state with no jobs is absent from the map and is written as 0, so its series does not
    // vanish between scrapes.
    const auto found = state.jobs_by_state.find(name);
    out.sample(
        "brax_jobs", {{"state", name}},
        found == state.jobs_by_state.end() ? std::uint64_t{0} : found->second);
  }

  const Histogram::Counts wait = queue_wait_.counts();
  out.begin("brax_queue_wait_seconds", "histogram",
            "Time from a job's submission to the start of its build.");
  out.histogram("brax_queue_wait_seconds", {}, wait.bounds, wait.cumulative,
                wait.sum, wait.count);
  const Histogram::Counts build = build_duration_.counts();
  out.begin("brax_build_duration_seconds", "histogram",
            "Time a build ran, from its start to its end.");
  out.histogram("brax_build_duration_seconds", {}, build.bounds,
                build.cumulative, build.sum, build.count);

  out.begin("brax_upload_bytes_total", "counter",
            "Bytes of accepted /compile request bodies.");
  out.sample("brax_upload_bytes_total", {}, upload_bytes_.load());
  out.begin("brax_download_bytes_total", "counter",
            "Bytes of /download reply bodies that carried artifacts.");
  out.sample("brax_download_bytes_total", {}, download_bytes_.load());

  out.begin("brax_refusals_total", "counter",
            "Requests and connections turned away, by HTTP status (0: closed "
            "without one) and reason.");
  for (const auto& [key, count] : refusals)
    out.sample("brax_refusals_total",
               {{"status", std::to_string(key.first)}, {"reason", key.second}},
               count);

  out.begin("brax_open_connections", "gauge", "Client connections open now.");
  // Clamped before the cast, because a negative count would turn into a huge unsigned number.
  out.sample("brax_open_connections", {},
             static_cast<std::uint64_t>(std::max(0, connections_.load())));

  out.begin("brax_cache_hits_total", "counter",
            "Builds that started in a warm cache.");
  out.sample("brax_cache_hits_total", {}, cache_hits_.load());
  out.begin("brax_cache_misses_total", "counter",
            "Builds that started with a cold cache.");
  out.sample("brax_cache_misses_total", {}, cache_misses_.load());
  out.begin("brax_cache_bytes", "gauge", "Bytes the warm caches take now.");
  out.sample("brax_cache_bytes", {}, state.cache_bytes);
  out.begin("brax_cache_limit_bytes", "gauge",
            "Bytes the caches may take before the least recently used goes.");
  out.sample("brax_cache_limit_bytes", {}, state.cache_limit_bytes);

  const LayerCounts& layers = state.layers;
  out.begin("brax_layer_hits_total", "counter",
            "Cold builds that started from a published shared layer.");
  out.sample("brax_layer_hits_total", {}, layers.hits);
  out.begin("brax_layer_misses_total", "counter",
            "Cold builds whose shared layer was not published yet.");
  out.sample("brax_layer_misses_total", {}, layers.misses);
  out.begin("brax_layer_builds_total", "counter",
            "Shared layers built, by outcome.");
  // builds covers both outcomes, so the successes are what remains: 10 builds with 2 failed give 8
  // and 2. The two samples add up to the number of layers built.
  out.sample("brax_layer_builds_total", {{"outcome", "succeeded"}},
             layers.builds - layers.failed_builds);
  out.sample("brax_layer_builds_total", {{"outcome", "failed"}},
             layers.failed_builds);
  out.begin("brax_layer_build_seconds_total", "counter",
            "Seconds spent building shared layers.");
  out.sample("brax_layer_build_seconds_total", {}, layers.build_seconds);
  out.begin("brax_layer_store_bytes", "gauge",
            "Bytes the published shared layers take now.");
  out.sample("brax_layer_store_bytes", {}, layers.bytes);
  out.begin("brax_layer_store_limit_bytes", "gauge",
            "Bytes the shared layers may take before the least recently used "
            "goes.");
  out.sample("brax_layer_store_limit_bytes", {}, layers.limit);

  out.begin("brax_crate_store_hits_total", "counter",
            "Crates served from the server's crate store.");
  out.sample("brax_crate_store_hits_total", {}, crate_hits_.load());
  out.begin("brax_crate_store_fetches_total", "counter",
            "Crates fetched into the server's crate store.");
  out.sample("brax_crate_store_fetches_total", {}, crate_fetches_.load());
  return out.text();
}

}  // namespace brax::server
