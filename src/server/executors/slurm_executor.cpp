#include "server/executors/slurm_executor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "server/executors/run_build_command.h"
#include "server/executors/slurm_output.h"
#include "server/start_up.h"

namespace brax::server {
namespace {

// Slurm's tools answer within seconds; one that hangs is cut off.
constexpr std::chrono::seconds kToolTimeLimit{60};
// How long a cancelled job may take to leave its node, and how often it is
// looked for meanwhile.
constexpr std::chrono::seconds kCancelWait{30};
constexpr std::chrono::milliseconds kCancelPoll{200};
// The build on the node keeps its own wall-clock limit, as a local one does;
// the server cancels its Slurm job only this long past it, should the build
// not have ended by itself.
constexpr std::chrono::seconds kTimeLimitGrace{10};
// A job's files in the Slurm directory: the batch script, its output and the
// result the build leaves (see run_build_command.h).
constexpr const char* kScriptSuffix = ".sh";
constexpr const char* kOutputSuffix = ".log";
constexpr const char* kResultSuffix = ".result";
constexpr const char* kPartialResultSuffix = ".result.new";

struct ToolRun {
  bool ok = false;  // exit status 0
  std::string output;
  std::string summary;  // how it ended, for messages
};

// Runs one of Slurm's tools (sbatch, squeue, scancel, sacct) and collects
// its output, through the same spawner as the builds.
ToolRun run_tool(const std::vector<std::string>& argv) {
  static const std::atomic<bool> never{false};
  ToolRun run;
  const BuildResult result =
      run_build(plain_launch(argv, "/"), kToolTimeLimit, never,
                [&](std::string_view text) { run.output += text; });
  run.ok = result.end == BuildEnd::kSucceeded;
  run.summary = argv.front() + " " + result.summary;
  while (!run.output.empty() &&
         (run.output.back() == '\n' || run.output.back() == ' '))
    run.output.pop_back();
  return run;
}

// A word for /bin/sh: single quotes, each inner quote as '\''.
std::string shell_quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::filesystem::path job_file(const std::filesystem::path& directory,
                               const JobRecord& job, const char* suffix) {
  return directory / (job.id + suffix);
}

std::string job_name(const JobRecord& job) { return "brax-" + job.id; }

// The Slurm job a killed server submitted but had not recorded yet.
std::string find_submitted(const JobRecord& job) {
  const ToolRun found =
      run_tool({"squeue", "-h", "-t", "all", "-n", job_name(job), "-o", "%i"});
  if (!found.ok) return "";
  return parse_squeue_job_id(found.output);
}

// The job's state and elapsed running time; "" when Slurm no longer knows
// it.
std::string query(const std::string& handle, long long* elapsed) {
  const ToolRun queued =
      run_tool({"squeue", "-h", "-t", "all", "-j", handle, "-o", "%T %M"});
  if (queued.ok) {
    if (const std::optional<SlurmJobState> listed =
            parse_squeue_state(queued.output)) {
      *elapsed = listed->elapsed;
      return listed->state;
    }
  }
  // Ended longer ago than the controller keeps jobs (MinJobAge): only the
  // accounting database, where there is one, still knows.
  const ToolRun accounted =
      run_tool({"sacct", "-n", "-X", "-P", "-j", handle, "-o", "State"});
  *elapsed = 0;
  return accounted.ok ? parse_sacct_state(accounted.output) : "";
}

void cancel_and_wait(const std::string& handle) {
  run_tool({"scancel", handle});
  const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  long long elapsed = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         is_active_state(query(handle, &elapsed)))
    std::this_thread::sleep_for(kCancelPoll);
}

void remove_files(const std::filesystem::path& directory,
                  const JobRecord& job) {
  for (const char* suffix :
       {kScriptSuffix, kOutputSuffix, kResultSuffix, kPartialResultSuffix}) {
    std::error_code ignored;
    std::filesystem::remove(job_file(directory, job, suffix), ignored);
  }
}

class SlurmExecutor : public Executor {
 public:
  SlurmExecutor(BuildSettings build, SlurmSettings slurm)
      : build_(std::move(build)), slurm_(std::move(slurm)) {
    make_directories_at_start(slurm_.directory);
  }

  std::string_view name() const override { return "slurm"; }
  bool outlives_server() const override { return true; }

  std::optional<BuildResult> build(const JobRecord& job, JobStore& store,
                                   const StopSwitch& stop,
                                   const JobBuild& job_build) override;

 private:
  std::filesystem::path file(const JobRecord& job, const char* suffix) const {
    return job_file(slurm_.directory, job, suffix);
  }

  // Submits the build, `brax_server run-build` of `job_build`; its Slurm job
  // id, or nothing with *error set.
  std::optional<std::string> submit(const JobRecord& job,
                                    const JobBuild& job_build,
                                    std::string* error);
  // Copies what the output file gained since `*offset` into the log.
  void copy_output(const JobRecord& job, JobStore& store,
                   std::uint64_t* offset) const;
  BuildResult ending(const JobRecord& job, const std::string& handle,
                     const std::string& state) const;

  const BuildSettings build_;
  const SlurmSettings slurm_;
};

std::optional<std::string> SlurmExecutor::submit(const JobRecord& job,
                                                 const JobBuild& job_build,
                                                 std::string* error) {
  // The node runs the same sandboxed build as a local executor, through the
  // server's own program; every word reaches it as one argument, whatever a
  // client put in it (a package name, say, in the cache's paths).
  std::string command = shell_quote(slurm_.program.string());
  for (const std::string& word :
       run_build_arguments({build_, job_build, file(job, kResultSuffix)})) {
    command += ' ';
    command += shell_quote(word);
  }
  const std::string script = "#!/bin/sh\n# brax_server build of job " + job.id +
                             "\nexec " + command + " </dev/null\n";
  const std::filesystem::path script_file = file(job, kScriptSuffix);
  {
    std::ofstream out(script_file, std::ios::binary | std::ios::trunc);
    out << script;
    if (!out.flush()) {
      *error = "cannot write " + script_file.string();
      return std::nullopt;
    }
  }
  const long long seconds =
      (build_.time_limit.count() + 999) / 1000 + kTimeLimitGrace.count();
  std::vector<std::string> argv = {
      "sbatch", "--parsable", "--job-name=" + job_name(job),
      "--chdir=" + job.directory.string(),
      "--output=" + file(job, kOutputSuffix).string(),
      // Slurm's own limit is a backstop in whole minutes; the build stops
      // itself at the exact limit.
      "--time=" + std::to_string((seconds + 59) / 60),
      "--mem=" + std::to_string((slurm_.memory + (1u << 20) - 1) >> 20) + "M",
      "--cpus-per-task=" + std::to_string(slurm_.cpus)};
  if (!slurm_.partition.empty())
    argv.push_back("--partition=" + slurm_.partition);
  if (!slurm_.account.empty()) argv.push_back("--account=" + slurm_.account);
  argv.push_back(script_file.string());
  const ToolRun submitted = run_tool(argv);
  if (!submitted.ok) {
    *error = submitted.summary + ": " + submitted.output;
    return std::nullopt;
  }
  std::optional<std::string> id = parse_sbatch_job_id(submitted.output);
  if (!id) *error = "sbatch answered no job id: " + submitted.output;
  return id;
}

void SlurmExecutor::copy_output(const JobRecord& job, JobStore& store,
                                std::uint64_t* offset) const {
  FileDescriptor fd(
      ::open(file(job, kOutputSuffix).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got =
        ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(*offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    *offset += static_cast<std::uint64_t>(got);
    store.append_output(job.id,
                        std::string_view(buffer, static_cast<std::size_t>(got)),
                        *offset);
  }
}

BuildResult SlurmExecutor::ending(const JobRecord& job,
                                  const std::string& handle,
                                  const std::string& state) const {
  const std::string slurm_job = "Slurm job " + handle;
  // Slurm's own ends come first: a build it killed may still have left a
  // result that only says the build was killed.
  if (state == "TIMEOUT")
    return {BuildEnd::kTimedOut, "stopped: wall-clock limit of " +
                                     duration_text(build_.time_limit) +
                                     " reached (" + slurm_job + ")"};
  if (state == "OUT_OF_MEMORY")
    return {BuildEnd::kFailed, "out of memory: the limit is " +
                                   std::to_string(slurm_.memory >> 20) +
                                   " MiB (" + slurm_job + ")"};
  if (std::optional<BuildResult> result =
          read_build_result(file(job, kResultSuffix)))
    return *result;
  return {BuildEnd::kFailed, slurm_job + " ended " +
                                 (state.empty() ? "unknown to Slurm" : state) +
                                 " before the build did"};
}

std::optional<BuildResult> SlurmExecutor::build(const JobRecord& job,
                                                JobStore& store,
                                                const StopSwitch& stop,
                                                const JobBuild& job_build) {
  std::string handle = job.handle.empty() ? find_submitted(job) : job.handle;
  if (handle.empty()) {
    std::string error;
    const std::optional<std::string> submitted = submit(job, job_build, &error);
    if (!submitted) {
      remove_files(slurm_.directory, job);
      return BuildResult{BuildEnd::kNotStarted, "cannot submit: " + error};
    }
    handle = *submitted;
    store.set_handle(job.id, handle);
    store.append_log(
        job.id, "[brax_server] submitted as Slurm job " + handle + "\n", true);
  } else {
    store.append_log(job.id,
                     "[brax_server] following Slurm job " + handle +
                         " again after a restart\n",
                     true);
  }
  if (job.handle.empty()) store.set_handle(job.id, handle);

  std::uint64_t offset = job.log_offset;
  std::optional<BuildResult> forced;
  std::string state;
  const long long cancel_after_ms =
      build_.time_limit.count() +
      std::chrono::milliseconds(kTimeLimitGrace).count();
  for (;;) {
    copy_output(job, store, &offset);
    long long elapsed = 0;
    state = query(handle, &elapsed);
    if (!is_active_state(state)) break;
    if (stop.requested) {
      // The build goes on without the server and is followed again after
      // the next start.
      if (stop.shutting_down) return std::nullopt;
      forced = BuildResult{BuildEnd::kStopped,
                           "stopped: the job was abandoned (Slurm job " +
                               handle + " cancelled)"};
    } else if (state == "RUNNING" && elapsed * 1000 >= cancel_after_ms) {
      forced = BuildResult{BuildEnd::kTimedOut,
                           "stopped: wall-clock limit of " +
                               duration_text(build_.time_limit) +
                               " reached (Slurm job " + handle + " cancelled)"};
    }
    if (forced) {
      cancel_and_wait(handle);
      break;
    }
    std::this_thread::sleep_for(slurm_.poll_interval);
  }
  copy_output(job, store, &offset);
  BuildResult result = forced ? *forced : ending(job, handle, state);
  remove_files(slurm_.directory, job);
  return result;
}

}  // namespace

std::unique_ptr<Executor> make_slurm_executor(BuildSettings build,
                                              SlurmSettings slurm) {
  return std::make_unique<SlurmExecutor>(std::move(build), std::move(slurm));
}

std::string cancel_slurm_job(const JobRecord& job,
                             const std::filesystem::path& directory) {
  const std::string handle =
      job.handle.empty() ? find_submitted(job) : job.handle;
  if (!handle.empty()) cancel_and_wait(handle);
  remove_files(directory, job);
  return handle;
}

}  // namespace brax::server
