#include "server/sandbox/sandboxed_build.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "common/fatal.h"
#include "server/sandbox/artifacts.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/build_cgroup.h"
#include "server/sandbox/disk_usage.h"
#include "server/sandbox/job_files.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

constexpr long kClockSlackNs = 50'000'000;

std::string describe_bytes(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

// The build's target directory on the host: the cache entry's, else the
// project's own.
fs::path host_target_directory(const JobBuild& job) {
  return job.cache_entry.empty()
             ? project_directory(job.job_directory) / "target"
             : job.cache_entry / "target";
}

// The job's sandbox: its project, the cache entry's target directory, cargo's
// settings, the read-only directories of
// the settings, and the environment.
BuildSpec build_spec(const BuildSettings& settings, const JobBuild& job) {
  const fs::path project = project_directory(job.job_directory);
  BuildSpec spec{settings.command, project, {}, {}};
  if (!job.cache_entry.empty()) {
    spec.binds.push_back(
        {job.cache_entry / "target", kSandboxTargetDirectory, true});
  }
  const fs::path cargo_config = cargo_settings(job.job_directory);
  std::error_code error;
  if (fs::is_regular_file(cargo_config, error))
    spec.binds.push_back(
        {cargo_config, std::string(kSandboxCargoHome) + "/config.toml", false});
  for (const fs::path& directory : settings.read_only)
    spec.binds.push_back({directory, directory.string(), false});
  // A job without a seal (no Cargo.lock, or crates of its own) is shown
  // none.
  if (!settings.crate_seals.empty()) {
    const fs::path seal = settings.crate_seals / job.job_directory.filename();
    struct stat status;
    if (::lstat(seal.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      spec.binds.push_back({seal, kSandboxCrateStore, false});
  }
  for (const std::string& entry : job.environment) {
    const std::size_t equals = entry.find('=');
    spec.environment.emplace_back(entry.substr(0, equals),
                                  entry.substr(equals + 1));
  }
  return spec;
}

// Without a sandbox the build runs as the server, on host paths: a cargo
// home of its own in the job's directory, with the job's settings.
Launch unconfined_launch(const BuildSettings& settings, const JobBuild& job) {
  std::vector<std::string> environment = job.environment;
  const fs::path home = job.job_directory / "cargo-home";
  std::error_code error;
  fs::create_directories(home, error);
  fs::copy_file(cargo_settings(job.job_directory), home / "config.toml",
                fs::copy_options::overwrite_existing, error);
  environment.push_back("CARGO_HOME=" + home.string());
  environment.push_back("CARGO_TARGET_DIR=" +
                        host_target_directory(job).string());
  return plain_launch(settings.command, project_directory(job.job_directory),
                      environment);
}

// Packs the archive of a successful build; its failure is the build's.
BuildResult pack(const BuildSettings& settings, const JobBuild& job,
                 const ArtifactMessages& messages, timespec started,
                 bool sandboxed, const BuildOutput& output,
                 BuildResult result) {
  // The directory above the target directory is the server's own: the
  // descriptor every step below it starts from.
  // Unconfined, a build command other than cargo's writes the project's own
  // target/ (cargo itself writes the cache entry's, and says so).
  const bool cached = !job.cache_entry.empty() && (sandboxed || messages.any());
  const FileDescriptor root =
      open_directory((cached ? job.cache_entry : job.job_directory).string());
  if (root.get() < 0)
    return {BuildEnd::kFailed,
            "cannot open the build's directory: " + describe_os_error(errno)};
  const std::string relative =
      (cached ? "target/" : "project/target/") + job.artifact_directory;
  ArtifactChoice choice;
  if (messages.any()) choice.named = &messages.files();
  choice.seen_as =
      ((sandboxed ? fs::path(kSandboxTargetDirectory)
        : cached  ? host_target_directory(job)
                  : project_directory(job.job_directory) / "target") /
       job.artifact_directory)
          .string();
  choice.changed_since = started;
  const ArtifactPack packed = pack_artifacts(
      root.get(), relative, job.profile, choice, settings.max_artifacts,
      artifact_archive(job.job_directory));
  for (const std::string& note : packed.notes)
    output.note("[brax_server] " + note + "\n");
  switch (packed.outcome) {
    case ArtifactPack::kPacked:
      return result;
    case ArtifactPack::kNone:
      output.note("[brax_server] no artifacts: " + packed.message + "\n");
      return result;
    case ArtifactPack::kTooLarge:
    case ArtifactPack::kFailed:
      break;
  }
  return {BuildEnd::kFailed, packed.message};
}

// RLIMIT_CPU ends a process with SIGXCPU, often before the once-a-second
// check of the group's CPU time sees the limit passed; bubblewrap hands the
// signal on as exit status 128 + SIGXCPU.
bool stopped_for_cpu(const BuildResult& result, const BuildCgroup& cgroup,
                     std::chrono::seconds limit) {
  if (result.summary == "exit status " + std::to_string(128 + SIGXCPU) ||
      result.summary.starts_with("killed by signal " + std::to_string(SIGXCPU) +
                                 " "))
    return true;
  const auto used = cgroup.cpu_used();
  return used && *used >= limit;
}

}  // namespace

BuildSettings settings_for_job(const BuildSettings& settings,
                               const JobBuild& job) {
  BuildSettings own = settings;
  if (!job.command.empty()) own.command = job.command;
  for (const fs::path& directory : job.read_only)
    if (std::find(own.read_only.begin(), own.read_only.end(), directory) ==
        own.read_only.end())
      own.read_only.push_back(directory);
  return own;
}

BuildResult run_sandboxed_build(const BuildSettings& server_settings,
                                const JobBuild& job,
                                const std::atomic<bool>& stop,
                                const BuildOutput& output) {
  const BuildSettings settings = settings_for_job(server_settings, job);
  const bool sandboxed = settings.sandbox.mode != SandboxMode::kNone;
  if (!sandboxed) output.note("[brax_server] " + unsandboxed_warning() + "\n");
  std::string command_line = "[brax_server] $";
  for (const std::string& word : settings.command) command_line += " " + word;
  output.note(command_line + "\n");

  // Held until the build is over and its processes are gone.
  std::string no_user;
  const std::optional<BuildUserLease> user = lease_build_user(
      sandboxed ? settings.users : std::vector<BuildIdentity>{}, stop,
      &no_user);
  if (!user && !no_user.empty()) return {BuildEnd::kNotStarted, no_user};
  if (!user)
    return {BuildEnd::kStopped,
            "stopped: the job was abandoned or the server shut down"};
  for (const Outcome& handed :
       {give_to_build_user(project_directory(job.job_directory),
                           user->identity()),
        job.cache_entry.empty()
            ? Outcome::success()
            : give_to_build_user(job.cache_entry / "target", user->identity())})
    if (!handed.ok()) return {BuildEnd::kFailed, handed.reason()};
  const BuildSpec spec = build_spec(settings, job);
  const BuildLimits& limits = settings.sandbox.limits;
  // The group goes before the artifacts are packed, killing whatever the
  // build left, so nothing of it still runs while the server reads its tree.
  auto cgroup = std::make_unique<BuildCgroup>(
      job.job_directory.filename().string(), limits);
  const Launch limited = prepare_launch(settings.sandbox, user->identity(),
                                        spec, cgroup->covers());
  Launch launch = sandboxed ? limited : unconfined_launch(settings, job);
  launch.rlimits = limited.rlimits;
  launch.cgroup_procs = cgroup->procs_files();

  const fs::path target = host_target_directory(job);
  const LimitCheck check = [&]() -> std::optional<std::string> {
    std::uint64_t used = disk_usage(spec.job_directory);
    if (!job.cache_entry.empty()) used += disk_usage(target);
    if (used > limits.disk)
      return "disk quota of " + describe_bytes(limits.disk) +
             " per job exceeded (" + describe_bytes(used) +
             " under the job directory and its cache)";
    if (settings.disk_budget != 0) {
      const std::uint64_t total = disk_usage(job.job_directory.parent_path());
      if (total > settings.disk_budget)
        return "disk budget of " + describe_bytes(settings.disk_budget) +
               " across all jobs exceeded (" + describe_bytes(total) +
               " in use)";
    }
    if (const auto cpu = cgroup->cpu_used();
        cpu && *cpu > std::chrono::microseconds(limits.cpu))
      return "CPU time limit of " + std::to_string(limits.cpu.count()) +
             " s reached";
    return std::nullopt;
  };
  // A file system stamps times at its own, coarser, clock: a little slack so
  // that what the build wrote at once counts as written since.
  timespec started;
  ::clock_gettime(CLOCK_REALTIME, &started);
  started.tv_sec -= started.tv_nsec < kClockSlackNs ? 1 : 0;
  started.tv_nsec =
      (started.tv_nsec + 1'000'000'000 - kClockSlackNs) % 1'000'000'000;
  ArtifactMessages messages;
  BuildResult result = run_build(
      launch, settings.time_limit, stop,
      [&](std::string_view text) {
        const std::string rest = messages.filter(text);
        if (!rest.empty()) output.output(rest);
      },
      check);
  if (const std::string rest = messages.finish(); !rest.empty())
    output.output(rest);
  // Said plainly, whichever limit it was: the build's own or, on a Slurm
  // node, its job's, which only this group saw at work.
  if (result.end == BuildEnd::kFailed && cgroup->out_of_memory_kills() > 0) {
    const std::optional<std::uint64_t> limit = cgroup->memory_limit();
    result.summary =
        "out of memory" +
        (limit ? ": the limit is " + std::to_string(*limit >> 20) + " MiB"
               : std::string()) +
        " (" + result.summary + ")";
  }
  if (result.end == BuildEnd::kFailed &&
      stopped_for_cpu(result, *cgroup, limits.cpu))
    result.summary = "CPU time limit of " + std::to_string(limits.cpu.count()) +
                     " s reached (" + result.summary + ")";
  cgroup.reset();
  if (result.end != BuildEnd::kSucceeded) return result;
  return pack(settings, job, messages, started, sandboxed, output,
              std::move(result));
}

}  // namespace brax::server
