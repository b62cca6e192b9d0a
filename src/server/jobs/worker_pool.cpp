#include "server/jobs/worker_pool.h"

#include <cstdio>

#include "common/text.h"
#include "server/crates/missing_crate.h"
#include "server/crates/project_manifests.h"
#include "server/layers/shared_layer.h"
#include "server/outcome.h"
#include "server/sandbox/job_files.h"
#include "server/sandbox/library_hint.h"

namespace brax::server {
namespace {

// Longest reason kept for a failed job: one line of a table.
constexpr std::size_t kMaxReason = 240;

// One line on why a build failed, for the operator's table: the first error
// cargo or rustc reported when it is there ("error[E0425]: cannot find
// value `x` in this scope"), else how the build ended.
std::string failure_reason(const BuildResult& result, std::string_view log) {
  std::string reason = result.summary;
  if (result.end == BuildEnd::kFailed) {
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string_view::npos) end = log.size();
      const std::string_view line = log.substr(at, end - at);
      if (line.starts_with("error:") || line.starts_with("error[")) {
        reason = std::string(line) + " (" + result.summary + ")";
        break;
      }
      at = end + 1;
    }
  }
  if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason) + "...";
  return reason;
}

// The first line of an intake's log, its prefix dropped.
std::string first_line(std::string_view log) {
  std::string_view line = log.substr(0, log.find('\n'));
  if (line.starts_with("[brax_server] ")) line.remove_prefix(14);
  return std::string(line.substr(0, kMaxReason));
}

}  // namespace

WorkerPool::WorkerPool(JobStore& store, Executor& executor, BuildCache& cache,
                       BuildSetups setups, std::vector<JobRecord> resumed,
                       int workers, const DiskReserve& reserve,
                       CrateIntake* intake, BuildEvents events,
                       const ProvenanceSetup* provenance, LayerStore* layers)
    : store_(store),
      executor_(executor),
      cache_(cache),
      setups_(std::move(setups)),
      reserve_(reserve),
      intake_(intake),
      provenance_(provenance),
      layers_(layers),
      events_(std::move(events)),
      resumed_(std::make_move_iterator(resumed.begin()),
               std::make_move_iterator(resumed.end())) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mutex_);
    shutting_down_ = true;
    for (auto& [id, stop] : running_) {
      stop->shutting_down = true;
      stop->requested = true;
    }
  }
  store_.shut_down();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::stop_build(const std::string& id) {
  MutexLock lock(mutex_);
  if (const auto found = running_.find(id); found != running_.end())
    found->second->requested = true;
}

void WorkerPool::work() {
  for (;;) {
    std::optional<JobRecord> job;
    const Outcome taken = run_guarded("a worker taking a job", [&] {
      {
        MutexLock lock(mutex_);
        if (!resumed_.empty()) {
          job = std::move(resumed_.front());
          resumed_.pop_front();
        }
      }
      if (!job) job = store_.next_job(executor_.name());
      return Outcome::success();
    });
    if (!taken.ok()) {
      std::fprintf(stderr, "brax_server: %s\n", taken.reason().c_str());
      {
        MutexLock lock(mutex_);
        if (shutting_down_) return;
      }
      // Whatever failed is given a moment before the next try.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!job) return;
    const Outcome built = run_guarded("the build failed in the server", [&] {
      build(*job);
      return Outcome::success();
    });
    if (!built.ok()) fail_job(*job, built.reason());
  }
}

void WorkerPool::fail_job(const JobRecord& job, const std::string& reason) {
  const Outcome failed = run_guarded("cannot fail the job", [&] {
    {
      MutexLock lock(mutex_);
      running_.erase(job.id);
    }
    store_.append_log(job.id, "[brax_server] " + reason + "\n", true);
    remove_directory(job.directory);
    store_.finish(job.id, false, reason.substr(0, kMaxReason));
    return Outcome::success();
  });
  std::fprintf(stderr, "brax_server: job %s: %s%s%s\n", job.id.c_str(),
               escape_unprintable(reason).c_str(), failed.ok() ? "" : "; ",
               escape_unprintable(failed.reason()).c_str());
}

void WorkerPool::build(const JobRecord& job) {
  StopSwitch stop;
  {
    MutexLock lock(mutex_);
    // A job taken while the pool shuts down is left for the next start: one
    // whose build was not handed to an executor yet goes back to the queue
    // (a Slurm job submitted under its name is found again then), one
    // followed again stays running.
    if (shutting_down_) {
      if (job.handle.empty()) store_.requeue(job.id);
      return;
    }
    running_.emplace(job.id, &stop);
  }
  const Clock::time_point started = Clock::now();
  if (events_.started) events_.started(job);
  bool cache_warm = false;
  // The crates first, so their lines open the log. A build followed again
  // after a restart took its crates in before.
  const auto planned = setups_.find({job.target, job.toolchain});
  CacheSetup setup = planned == setups_.end() ? CacheSetup{} : planned->second;
  std::unique_ptr<CrateSeal> seal;
  std::optional<BuildResult> result;
  // Why the job failed before its build, when it did: the first of the
  // lines that said so.
  std::string failed_before;
  if (planned == setups_.end())
    result = BuildResult{
        BuildEnd::kNotStarted,
        "this server no longer builds for " +
            (job.target.empty() ? std::string("its host") : job.target) +
            (job.toolchain.empty() ? std::string()
                                   : " with the toolchain " + job.toolchain)};
  // A path dependency out of the upload is not there to build: said before
  // anything is fetched or built, in its own line and no other.
  bool said_why = false;
  if (!result && job.handle.empty()) {
    const ProjectManifests manifests =
        read_project_manifests(project_directory(job.directory));
    if (!manifests.outside_paths.empty()) {
      std::string lines;
      for (const std::string& line : manifests.outside_paths)
        lines += "[brax_server] " + line + "\n";
      store_.append_log(job.id, lines, true);
      failed_before = first_line(lines);
      said_why = true;
      result = BuildResult{BuildEnd::kNotStarted, failed_before};
    }
  }
  IntakeResult intake;
  if (!result && intake_ && job.handle.empty()) {
    intake = intake_->take_in(project_directory(job.directory),
                              job.directory.filename().string());
    if (!intake.log.empty()) store_.append_log(job.id, intake.log, true);
    if (intake.ok) {
      if (!intake.cargo_config.empty())
        setup.cargo_config = intake.cargo_config;
      seal = std::move(intake.seal);
    } else {
      failed_before = first_line(intake.log);
      result = BuildResult{BuildEnd::kNotStarted,
                           "the project's crates could not all be had"};
    }
  }
  // What the build starts from, before any of it runs. A build followed
  // again after a restart recorded it before.
  if (!result && provenance_ && job.handle.empty()) {
    std::string note;
    const Outcome recorded = record_build_start(
        *provenance_, job, setup, intake_ ? &intake : nullptr, &note);
    if (!note.empty()) store_.append_log(job.id, note, true);
    if (!recorded.ok())
      result = BuildResult{BuildEnd::kNotStarted, recorded.reason()};
  }
  // Held until the build ends, so the layer it started from stays.
  LayerStart layer;
  std::function<void(const std::filesystem::path&)> start_cold;
  if (layers_ && seal)
    start_cold = [&](const std::filesystem::path& entry) {
      layer = start_from_layer(*layers_, executor_, job, store_, stop, setup,
                               entry);
    };
  if (!result)
    result = build_in_cache(
        job, store_, cache_, setup,
        [&](const JobBuild& job_build) {
          return executor_.build(job, store_, stop, job_build);
        },
        &cache_warm, start_cold);
  layer.lease.reset();
  // A build left running for the next start (on Slurm) keeps its seal; a
  // build followed again drops the one it was given before the restart.
  if (!result && seal) seal->keep_directory();
  if (result && intake_ && !job.handle.empty())
    intake_->remove_seal(job.directory.filename().string());
  seal.reset();
  {
    MutexLock lock(mutex_);
    running_.erase(job.id);
  }
  if (!result) return;

  // The operator's cancel said so in the log already: the job ends
  // cancelled, with no line on how its stopped build ended.
  JobRecord ended = store_.record(job.id).value_or(job);
  if (ended.cancelled) {
    remove_directory(job.directory);
    store_.finish(job.id, false);
    ended.state = JobState::kFailed;
    if (events_.ended) events_.ended(ended, false, cache_warm);
    return;
  }
  // Signed here, in the server, once the build's processes are gone: a
  // build that cannot be vouched for is not handed out.
  if (result->end == BuildEnd::kSucceeded && provenance_) {
    std::vector<std::string> notes;
    const Outcome signed_build = sign_build(
        *provenance_, job, cache_warm ? "warm" : "cold", layer.key, &notes);
    for (const std::string& note : notes) store_.append_log(job.id, note, true);
    if (!signed_build.ok())
      result = BuildResult{BuildEnd::kFailed, signed_build.reason()};
  }
  const bool succeeded = result->end == BuildEnd::kSucceeded;
  // A build that stopped for a C library the server lacks: the user learns
  // that only the operator can add it, and what to ask for.
  std::string build_log;
  if (result->end == BuildEnd::kFailed) {
    build_log = store_.log(job.id);
    const std::string library = missing_library(build_log);
    if (!library.empty())
      store_.append_log(job.id, library_hint(library, setup.target), true);
    if (const std::string crate = missing_crate_hint(build_log); !crate.empty())
      store_.append_log(job.id, crate, true);
  }
  if (!succeeded && !reserve_.room_for(0)) {
    const std::optional<std::uint64_t> free =
        free_bytes(reserve_.file().parent_path());
    store_.append_log(
        job.id,
        "[brax_server] the server's disk is full (" +
            (free ? std::to_string(*free) : std::string("unknown")) +
            " bytes free on the file system of its state directory)\n",
        true);
  }
  if (!said_why)
    store_.append_log(job.id,
                      std::string("[brax_server] build ") +
                          (succeeded ? "succeeded" : "failed") + ": " +
                          result->summary + " (" +
                          elapsed_text(Clock::now() - started) + ")\n",
                      true);
  // Only a finished job's directory is still needed, for its download. A
  // failed job's goes before its state is published, so a client that sees
  // "error" never finds its files still on disk.
  if (!succeeded) {
    remove_directory(job.directory);
    ended.reason = failed_before.empty() ? failure_reason(*result, build_log)
                                         : failed_before;
  }
  const bool kept = store_.finish(job.id, succeeded, ended.reason);
  if (succeeded && !kept) remove_directory(job.directory);
  ended.state = succeeded ? JobState::kFinished : JobState::kFailed;
  if (events_.ended) events_.ended(ended, succeeded, cache_warm);
}

}  // namespace brax::server
