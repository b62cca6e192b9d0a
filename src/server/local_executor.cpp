/*
 * Runs a job's build as a process on the server's own machine, inside the configured sandbox or
 * without one. A build first turns the job and its environment into a spec, then into a launch
 * tied to a control group, and runs it while output streams into the job's log. A check passed
 * along with the launch compares disk and CPU use with the limits. The directories must be handed
 * to the build user before the launch, which is why the spec is made first.
 */
#include <optional>

#include "server/build_cgroup.h"
#include "server/disk_usage.h"
#include "server/executor.h"

namespace brax::server {
namespace {

// The variables whose directories a build writes besides its job directory
// (the warm cache of its client); they are bound writable at the same path.
constexpr std::string_view kWritableVariables[] = {"CARGO_TARGET_DIR=",
                                                   "CARGO_HOME="};

std::string describe_bytes(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

class LocalExecutor : public Executor {
 public:
  explicit LocalExecutor(BuildSettings settings)
      : settings_(std::move(settings)) {}

  std::string_view name() const override { return "local"; }
  // The control group lives in `build`'s scope, and a shutdown is one of the ways a build here
  // gets stopped.
  bool outlives_server() const override { return false; }

  std::optional<BuildResult> build(
      const JobRecord& job, JobStore& store, const StopSwitch& stop,
      const std::vector<std::string>& environment) override {
    if (settings_.sandbox.mode == SandboxMode::kNone)
      store.append_log(job.id, "[brax_server] " + unsandboxed_warning() + "\n",
                       true);
    std::string command_line = "[brax_server] $";
    for (const std::string& word : settings_.command)
      command_line += " " + word;
    store.append_log(job.id, command_line + "\n", true);

    // Besides describing the build, this changes the ownership of the job and cache directories,
    // so it has to precede the run.
    const BuildSpec spec = build_spec(job, environment);
    const BuildLimits& limits = settings_.sandbox.limits;
    // The group goes when this scope ends, killing whatever the build left.
    BuildCgroup cgroup(job.directory.filename().string(), limits);
    Launch launch =
        settings_.sandbox.mode == SandboxMode::kNone
            ? plain_launch(settings_.command, job.directory, environment)
            : prepare_launch(settings_.sandbox, settings_.identity, spec,
                             cgroup.covers());
    // Without a sandbox the resource limits still apply: a sandboxed launch is prepared just to
    // take its `rlimits`, and the rest of it is dropped.
    if (settings_.sandbox.mode == SandboxMode::kNone)
      launch.rlimits = prepare_launch(settings_.sandbox, settings_.identity,
                                      spec, cgroup.covers())
                           .rlimits;
    launch.cgroup_procs = cgroup.procs_files();

    // Returns the reason to end the build, or nothing while it is within its limits. It captures
    // locals by reference, so it must not be kept beyond this call.
    const LimitCheck check = [&]() -> std::optional<std::string> {
      // Writable binds count toward the job's quota, read-only ones don't. With a quota of 10 GB,
      // 7 GB in the job directory and 4 GB in its cache exceed it; exactly 10 GB in total does
      // not.
      std::uint64_t used = disk_usage(job.directory);
      for (const Bind& bind : spec.binds)
        if (bind.writable) used += disk_usage(bind.source);
      if (used > limits.disk)
        return "disk quota of " + describe_bytes(limits.disk) +
               " per job exceeded (" + describe_bytes(used) +
               " under the job directory and its cache)";
      // Zero turns the budget off. The total is taken over the parent of the job directory, so a
      // cache kept elsewhere counts in the job's own quota but not here.
      if (settings_.disk_budget != 0) {
        const std::uint64_t total = disk_usage(job.directory.parent_path());
        if (total > settings_.disk_budget)
          return "disk budget of " + describe_bytes(settings_.disk_budget) +
                 " across all jobs exceeded (" + describe_bytes(total) +
                 " in use)";
      }
      // Skipped when the group can give no CPU figure. The limit is in seconds and is converted
      // for the comparison: 60 s is 60,000,000 microseconds.
      if (const auto cpu = cgroup.cpu_used();
          cpu && *cpu > std::chrono::microseconds(limits.cpu))
        return "CPU time limit of " + std::to_string(limits.cpu.count()) +
               " s reached";
      return std::nullopt;
    };
    BuildResult result = run_build(
        launch, settings_.time_limit, stop.requested,
        [&](std::string_view text) { store.append_log(job.id, text); }, check);
    // Only a stop that came with a shutdown gets this summary; other endings, such as a limit or a
    // plain stop, keep the one from `run_build`.
    if (result.end == BuildEnd::kStopped && stop.shutting_down)
      result.summary = "stopped: the server shut down";
    return result;
  }

 private:
  // The job's sandbox: its directory, the cache directories the environment
  // names (handed to the build user, like the job), the read-only
  // directories of the settings, and the environment itself.
  BuildSpec build_spec(const JobRecord& job,
                       const std::vector<std::string>& environment) const {
    BuildSpec spec{settings_.command, job.directory, {}, {}};
    give_to_build_user(job.directory, settings_.identity);
    for (const std::string& entry : environment) {
      // Splits at the first equals sign, so a value may hold more of them: "RUSTFLAGS=--cfg=x"
      // gives the value "--cfg=x".
      const std::size_t equals = entry.find('=');
      const std::string name = entry.substr(0, equals);
      const std::string value = entry.substr(equals + 1);
      spec.environment.emplace_back(name, value);
      for (std::string_view variable : kWritableVariables) {
        // The listed names end in "=", so a longer name such as "CARGO_HOME_OLD=" doesn't match.
        if (!entry.starts_with(variable)) continue;
        give_to_build_user(value, settings_.identity);
        // Source and destination are the same path, so the variable's value holds inside the
        // sandbox too.
        spec.binds.push_back({value, value, true});
      }
    }
    // Bound without write access and not handed to the build user, unlike the caches above.
    for (const std::filesystem::path& directory : settings_.read_only)
      spec.binds.push_back({directory, directory.string(), false});
    return spec;
  }

  const BuildSettings settings_;
};

}  // namespace

std::unique_ptr<Executor> make_local_executor(BuildSettings settings) {
  return std::make_unique<LocalExecutor>(std::move(settings));
}

}  // namespace brax::server
