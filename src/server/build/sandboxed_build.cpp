#include "server/build/sandboxed_build.h"

#include <optional>

#include "server/build/build_cgroup.h"
#include "server/build/disk_usage.h"

namespace brax::server {
namespace {

// The variables whose directories a build writes besides its job directory
// (the warm cache of its client); they are bound writable at the same path.
constexpr std::string_view kWritableVariables[] = {"CARGO_TARGET_DIR=",
                                                   "CARGO_HOME="};

std::string describe_bytes(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

// The job's sandbox: its directory, the cache directories the environment
// names (handed to the build user, like the job), the read-only directories
// of the settings, and the environment itself.
BuildSpec build_spec(const BuildSettings& settings,
                     const std::filesystem::path& job_directory,
                     const std::vector<std::string>& environment) {
  BuildSpec spec{settings.command, job_directory, {}, {}};
  give_to_build_user(job_directory, settings.identity);
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    const std::string value = entry.substr(equals + 1);
    spec.environment.emplace_back(name, value);
    for (std::string_view variable : kWritableVariables) {
      if (!entry.starts_with(variable)) continue;
      give_to_build_user(value, settings.identity);
      spec.binds.push_back({value, value, true});
    }
  }
  for (const std::filesystem::path& directory : settings.read_only)
    spec.binds.push_back({directory, directory.string(), false});
  return spec;
}

}  // namespace

BuildResult run_sandboxed_build(const BuildSettings& settings,
                                const std::filesystem::path& job_directory,
                                const std::vector<std::string>& environment,
                                const std::atomic<bool>& stop,
                                const BuildOutput& output) {
  const bool sandboxed = settings.sandbox.mode != SandboxMode::kNone;
  if (!sandboxed) output.note("[brax_server] " + unsandboxed_warning() + "\n");
  std::string command_line = "[brax_server] $";
  for (const std::string& word : settings.command) command_line += " " + word;
  output.note(command_line + "\n");

  const BuildSpec spec = build_spec(settings, job_directory, environment);
  const BuildLimits& limits = settings.sandbox.limits;
  // The group goes when this scope ends, killing whatever the build left.
  BuildCgroup cgroup(job_directory.filename().string(), limits);
  const Launch limited = prepare_launch(settings.sandbox, settings.identity,
                                        spec, cgroup.covers());
  Launch launch =
      sandboxed ? limited
                : plain_launch(settings.command, job_directory, environment);
  launch.rlimits = limited.rlimits;
  launch.cgroup_procs = cgroup.procs_files();

  const LimitCheck check = [&]() -> std::optional<std::string> {
    std::uint64_t used = disk_usage(job_directory);
    for (const Bind& bind : spec.binds)
      if (bind.writable) used += disk_usage(bind.source);
    if (used > limits.disk)
      return "disk quota of " + describe_bytes(limits.disk) +
             " per job exceeded (" + describe_bytes(used) +
             " under the job directory and its cache)";
    if (settings.disk_budget != 0) {
      const std::uint64_t total = disk_usage(job_directory.parent_path());
      if (total > settings.disk_budget)
        return "disk budget of " + describe_bytes(settings.disk_budget) +
               " across all jobs exceeded (" + describe_bytes(total) +
               " in use)";
    }
    if (const auto cpu = cgroup.cpu_used();
        cpu && *cpu > std::chrono::microseconds(limits.cpu))
      return "CPU time limit of " + std::to_string(limits.cpu.count()) +
             " s reached";
    return std::nullopt;
  };
  BuildResult result =
      run_build(launch, settings.time_limit, stop, output.output, check);
  // Said plainly, whichever limit it was: the build's own or, on a Slurm
  // node, its job's, which only this group saw at work.
  if (result.end == BuildEnd::kFailed && cgroup.out_of_memory_kills() > 0) {
    const std::optional<std::uint64_t> limit = cgroup.memory_limit();
    result.summary =
        "out of memory" +
        (limit ? ": the limit is " + std::to_string(*limit >> 20) + " MiB"
               : std::string()) +
        " (" + result.summary + ")";
  }
  return result;
}

}  // namespace brax::server
