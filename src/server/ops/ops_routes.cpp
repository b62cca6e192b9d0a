/*
 * Answers the operators' requests: the status page and its script, the Prometheus scrape, the
 * probes, the job lists, a job's log and its cancellation. The reading handlers gather what the
 * store, ledger, metrics, health monitor and caches hold at that moment and turn it into text or
 * JSON. metrics(), overview() and list() answer 503 when the store yields no job list, rather than
 * showing an empty server. Only cancelling changes a job, and it goes through the store first,
 * whose returned record decides what else must be done.
 */
#include "server/ops/ops_routes.h"

#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "server/http/request_body.h"
#include "server/ops/exposition.h"
#include "server/sandbox/disk_usage.h"

namespace brax::server {
namespace {

using nlohmann::json;

// A target as operators read it: its triple, or "host".
std::string target_name(const std::string& target) {
  return target.empty() ? "host" : target;
}

// The targets the server builds for, as one text: "host,
// aarch64-unknown-linux-gnu".
std::string target_names(const ServerFacts& facts) {
  // With no list of targets, the single default target stands in for it.
  if (facts.targets.empty()) return target_name(facts.target);
  std::string text;
  for (const std::string& target : facts.targets)
    text += (text.empty() ? "" : ", ") + target_name(target);
  return text;
}

// How much of a job's log the page shows: the tail of a long build.
constexpr std::size_t kLogTail = 64 * 1024;
// The shortest time between two walks of the jobs directory; see jobs_disk_use().
constexpr auto kDiskRemeasure = std::chrono::seconds(5);

// Without the replace handler, dump() throws on ill-formed UTF-8, and one bad byte in a log would
// cost the whole reply.
std::string dump(const json& object) {
  // Logs and client-sent names may hold ill-formed UTF-8.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply reply_of(std::string body, std::string content_type) {
  Reply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

double seconds_since(Clock::time_point from, Clock::time_point now) {
  // An unset time gives 0, and so does a time after `now`: overview() takes `now` before it reads
  // the store, so a job submitted in between would otherwise show a negative wait.
  if (from == Clock::time_point{} || now < from) return 0;
  return std::chrono::duration<double>(now - from).count();
}

std::int64_t epoch_ms(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             time.time_since_epoch())
      .count();
}

// The id of an {"id":...} body, or "".
std::string id_of(const std::string& body) {
  // A body of another shape, a missing id and an empty id all come back as "", which callers
  // answer with 400.
  const BodyFields fields = read_body_fields(body, {"id"});
  const auto id = fields.values.find("id");
  return fields.shape == BodyShape::kFields && id != fields.values.end()
             ? id->second
             : std::string();
}

}  // namespace

// layers may be null when there is no shared layer store; metrics() and overview() then report the
// default LayerCounts.
OpsRoutes::OpsRoutes(JobStore& store, JobLedger& ledger,
                     ServiceMetrics& metrics, const HealthMonitor& health,
                     const BuildCache& cache, std::filesystem::path state_dir,
                     ServerFacts facts,
                     std::function<void(const std::string& id)> stop_build,
                     const LayerStore* layers)
    : store_(store),
      ledger_(ledger),
      metrics_(metrics),
      health_(health),
      cache_(cache),
      layers_(layers),
      state_dir_(std::move(state_dir)),
      facts_(std::move(facts)),
      stop_build_(std::move(stop_build)) {}

Reply OpsRoutes::page() const {
  return reply_of(status_page_html(), "text/html; charset=utf-8");
}

Reply OpsRoutes::script() const {
  return reply_of(status_page_script(), "text/javascript; charset=utf-8");
}

Reply OpsRoutes::metrics() const {
  const std::optional<std::vector<JobRecord>> jobs = store_.all_jobs();
  if (!jobs) return error_reply(503, "The job database does not answer");
  ScrapeState state;
  // operator[] starts an unseen state at zero, so this tallies the jobs per state word. States
  // without jobs stay out of the map, and render() writes them as 0.
  for (const JobRecord& job : *jobs)
    ++state.jobs_by_state[std::string(operator_state_word(job))];
  state.cache_bytes = cache_.size();
  state.cache_limit_bytes = facts_.cache_limit;
  if (layers_) state.layers = layers_->counts();
  state.version = facts_.version;
  state.toolchain = facts_.toolchain;
  state.target = target_names(facts_);
  state.executor = facts_.executor;
  return reply_of(metrics_.render(state), kMetricsContentType);
}

// Consults neither the store nor the checks: it shows only that the process still answers, and a
// failing dependency is left to readyz().
Reply OpsRoutes::livez() const {
  return reply_of("ok\n", "text/plain; charset=utf-8");
}

// Browsers ask for an icon on their own; 204 tells them there is none without raising an error.
Reply OpsRoutes::favicon() const {
  Reply reply = reply_of("", "image/x-icon");
  reply.status = 204;
  return reply;
}

Reply OpsRoutes::readyz() const {
  // The report is a copy of the last round, so a probe runs no check itself, however often it
  // comes. The body names each check in either case, which shows which one made the server
  // unready.
  const HealthReport report = health_.report();
  std::string text = report.ready ? "ready\n" : "not ready\n";
  for (const auto& [name, result] : report.results)
    text += name + ": " + (result.empty() ? "ok" : result) + "\n";
  Reply reply = reply_of(std::move(text), "text/plain; charset=utf-8");
  if (!report.ready) {
    reply.status = 503;
    reply.reason = "not ready";
  }
  return reply;
}

// Walking the jobs directory can be slow, so its result is reused for kDiskRemeasure and the walk
// runs without the lock. Requests that find the value stale at the same time may each measure; the
// last to finish sets the stored value.
std::uint64_t OpsRoutes::jobs_disk_use() const {
  {
    MutexLock lock(disk_mutex_);
    if (Clock::now() - disk_measured_ < kDiskRemeasure) return disk_bytes_;
  }
  const std::uint64_t bytes = disk_usage(state_dir_ / "jobs");
  MutexLock lock(disk_mutex_);
  disk_bytes_ = bytes;
  // Stamped after the walk, so a walk that takes longer than five seconds does not leave its own
  // result already stale.
  disk_measured_ = Clock::now();
  return bytes;
}

Reply OpsRoutes::overview() const {
  const Clock::time_point now = Clock::now();
  json queued = json::array();
  json running = json::array();
  json waiting = json::array();
  const std::optional<std::vector<JobRecord>> jobs = store_.all_jobs();
  if (!jobs) return error_reply(503, "The job database does not answer");
  for (const JobRecord& job : *jobs) {
    json entry = {{"id", job.id},
                  {"owner", escape_unprintable(job.owner)},
                  {"package", escape_unprintable(job.package)},
                  {"target", target_name(job.target.empty() ? facts_.target
                                                            : job.target)}};
    // Each entry is moved into one list at most. A finished job is still kept for its download; a
    // failed one has nothing to wait for and gets no entry here, while its build appears under
    // recent.
    switch (job.state) {
      case JobState::kQueued:
        entry["waiting_seconds"] = seconds_since(job.submitted, now);
        queued.push_back(std::move(entry));
        break;
      case JobState::kRunning:
        entry["executor"] = job.executor;
        entry["running_seconds"] = seconds_since(job.started, now);
        running.push_back(std::move(entry));
        break;
      case JobState::kFinished:
        entry["ended_ms"] = epoch_ms(job.ended);
        waiting.push_back(std::move(entry));
        break;
      case JobState::kFailed:
        break;
    }
  }
  json recent = json::array();
  for (const BuildRecord& job : ledger_.recent())
    recent.push_back({{"id", job.id},
                      {"owner", escape_unprintable(job.owner)},
                      {"package", escape_unprintable(job.package)},
                      {"target", target_name(job.target)},
                      {"toolchain", job.toolchain},
                      {"result", job.result},
                      {"reason", escape_unprintable(job.reason)},
                      {"cache", job.cache_warm ? "warm" : "cold"},
                      {"queue_seconds", job.queue_seconds},
                      {"build_seconds", job.build_seconds},
                      {"ended_ms", epoch_ms(job.ended)}});
  json checks = json::array();
  const HealthReport health = health_.report();
  for (const auto& [name, result] : health.results)
    checks.push_back(
        {{"name", name}, {"ok", result.empty()}, {"detail", result}});
  struct statvfs disk {};
  // When statvfs fails, both disk figures below are sent as 0 and the rest of the overview still
  // goes out. The counts are in units of f_frsize, and the cast makes the product 64 bits wide:
  // 1,000,000 blocks of 4096 bytes are 4,096,000,000 bytes, too many for 32 bits. f_bavail leaves
  // out the blocks reserved for privileged users.
  const bool have_disk = ::statvfs(state_dir_.c_str(), &disk) == 0;
  const LayerCounts layers = layers_ ? layers_->counts() : LayerCounts{};
  const json overview = {
      {"server",
       {{"version", facts_.version},
        {"toolchain", facts_.toolchain},
        {"target", target_names(facts_)},
        {"executor", facts_.executor},
        {"workers", facts_.workers}}},
      {"ready", health.ready},
      {"checks", std::move(checks)},
      {"queued", std::move(queued)},
      {"running", std::move(running)},
      {"awaiting_download", std::move(waiting)},
      {"recent", std::move(recent)},
      {"open_connections", metrics_.open_connections()},
      {"cache",
       {{"bytes", cache_.size()}, {"limit_bytes", facts_.cache_limit}}},
      {"layers",
       {{"bytes", layers.bytes},
        {"limit_bytes", layers.limit},
        {"count", layers.layers},
        {"hits", layers.hits},
        {"misses", layers.misses}}},
      {"disk",
       {{"jobs_bytes", jobs_disk_use()},
        {"budget_bytes", facts_.disk_budget},
        {"free_bytes",
         have_disk ? static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize
                   : 0},
        {"total_bytes",
         have_disk ? static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize
                   : 0}}},
      {"now_ms", epoch_ms(now)}};
  return reply_of(dump(overview), "application/json");
}

Reply OpsRoutes::list() const {
  const std::optional<std::vector<JobRecord>> jobs = store_.all_jobs();
  if (!jobs) return error_reply(503, "The job database does not answer");
  // 0 marks an event that has not happened yet, such as the start of a queued job.
  const auto when = [](Clock::time_point time) {
    return time == Clock::time_point{} ? 0 : epoch_ms(time);
  };
  json listed = json::array();
  for (const JobRecord& job : *jobs)
    listed.push_back({{"id", job.id},
                      {"state", std::string(operator_state_word(job))},
                      {"package", job.package},
                      {"owner", job.owner},
                      {"target", target_name(job.target.empty() ? facts_.target
                                                                : job.target)},
                      {"toolchain", job.toolchain},
                      {"submitted_ms", when(job.submitted)},
                      {"started_ms", when(job.started)},
                      {"ended_ms", when(job.ended)}});
  return reply_of(
      dump({{"now_ms", epoch_ms(Clock::now())}, {"jobs", std::move(listed)}}),
      "application/json");
}

Reply OpsRoutes::log(const std::string& body) const {
  const std::string id = id_of(body);
  if (id.empty())
    return error_reply(400,
                       "The body needs the string member id, and no other");
  const std::optional<JobView> job = store_.peek(id);
  if (!job) return error_reply(404, "Unknown job id");
  // Keeps the last 65,536 bytes: a log of 100,000 bytes is sent from offset 34,464, a shorter one
  // from 0. The comparison comes first because the unsigned subtraction would wrap. The cut counts
  // bytes and may split a UTF-8 character, which dump() then replaces.
  const std::size_t from =
      job->log.size() > kLogTail ? job->log.size() - kLogTail : 0;
  return reply_of(
      dump({{"state", state_word(job->state)}, {"log", job->log.substr(from)}}),
      "application/json");
}

Reply OpsRoutes::cancel(const std::string& body) {
  const std::string id = id_of(body);
  if (id.empty())
    return error_reply(400,
                       "The body needs the string member id, and no other");
  return cancel_job(id);
}

Reply OpsRoutes::cancel_job(const std::string& id) {
  const std::optional<JobRecord> job = store_.cancel(id, kCancelledReason);
  if (!job) return error_reply(404, "Unknown job id");
  // The state in the returned record picks the path. A queued job has no build to wait for, so its
  // ledger account is closed and its directory removed at once.
  if (job->state == JobState::kQueued) {
    ledger_.cancelled(id, &*job, kCancelledReason);
    remove_directory(job->directory);
  } else if (job->state == JobState::kRunning) {
    // The ledger is told before the build is stopped: ended() may follow at once on another
    // thread, and it has to find the mark to count the build as cancelled rather than failed. The
    // directory is left alone here, since the build may still be using it.
    ledger_.cancelled(id, nullptr, kCancelledReason);
    stop_build_(id);
  } else {
    return error_reply(409, "The job has already ended");
  }
  std::printf("cancelled job %s by the operator\n", id.c_str());
  return reply_of(dump({{"cancelled", id}}), "application/json");
}

}  // namespace brax::server
