#include "server/service/build_check.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_store.h"
#include "server/sandbox/build_cgroup.h"
#include "server/sandbox/build_runner.h"

namespace brax::server {
namespace {

// The try's script ends with this status when `cargo --version` or `rustc
// --version` failed, before rustc compiled anything.
constexpr int kVersionsFailed = 97;
// Named for this process: servers starting together on one host must not
// remove each other's check.
std::string check_cgroup_name() {
  return "build-check-" + std::to_string(::getpid());
}

// A directory for the try, and the one to remove afterwards: below the jobs
// directory when its file system has room, else in a fresh directory of the
// server's own (mode 0700) in the host's temporary directory, so the build
// user cannot move the try's directory there.
struct TryPlace {
  std::filesystem::path directory;
  std::filesystem::path remove;
  std::filesystem::path file_system;  // where the directory was made, or not
  std::string error;                  // when neither could be made
};

TryPlace make_try_place(const std::filesystem::path& jobs_directory,
                        std::uint64_t min_free) {
  TryPlace place;
  std::error_code error;
  const std::optional<std::uint64_t> free = free_bytes(jobs_directory);
  if (free && *free >= min_free) {
    place.file_system = jobs_directory;
    place.directory = place.remove = jobs_directory / "build-check";
    remove_directory(place.directory);
    if (std::filesystem::create_directory(place.directory, error)) return place;
  }
  place.file_system = std::filesystem::temp_directory_path(error);
  std::string pattern = (place.file_system / "brax-check-XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    place.error = "cannot make a directory for it in " + pattern + ": " +
                  std::error_code(errno, std::generic_category()).message();
    return place;
  }
  place.remove = pattern;
  place.directory = place.remove / "build-check";
  if (!std::filesystem::create_directory(place.directory, error))
    place.error =
        "cannot create " + place.directory.string() + ": " + error.message();
  return place;
}

bool says(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

struct TryRun {
  BuildResult result{BuildEnd::kNotStarted, ""};
  std::string output;
  std::uint64_t out_of_memory_kills = 0;
  bool memory_by_cgroup = false;
  std::filesystem::path place;
  std::string error;  // the try could not be set up
};

// Runs `command` with `environment` (NAME=value) as a build runs.
TryRun run_try(const BuildSettings& build,
               const std::filesystem::path& jobs_directory,
               std::uint64_t min_free, std::vector<std::string> command,
               const std::vector<std::string>& environment) {
  TryRun run;
  const TryPlace place = make_try_place(jobs_directory, min_free);
  run.place = place.file_system;
  if (!place.error.empty()) {
    run.error = place.error;
    if (!place.remove.empty()) remove_directory(place.remove);
    return run;
  }
  const std::atomic<bool> stop{false};
  std::string no_user = "no build user";
  const std::optional<BuildUserLease> user =
      lease_build_user(build.users, stop, &no_user);
  if (!user) {
    run.error = no_user;
  } else if (const Outcome handed =
                 give_to_build_user(place.directory, user->identity());
             !handed.ok()) {
    run.error = handed.reason();
  }
  if (!run.error.empty()) {
    remove_directory(place.remove);
    return run;
  }
  BuildSpec spec{std::move(command), place.directory, {}, {}};
  for (const std::filesystem::path& directory : build.read_only)
    spec.binds.push_back({directory, directory.string(), false});
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos)
      spec.environment.emplace_back(entry.substr(0, equals),
                                    entry.substr(equals + 1));
  }
  // The builds' own limits, in a group of its own where builds get one: a
  // memory limit as an address-space limit instead would fail rustc where
  // a build succeeds.
  const std::string cgroup_name = check_cgroup_name();
  remove_build_cgroup(cgroup_name);
  {
    const BuildCgroup cgroup(cgroup_name, build.sandbox.limits);
    Launch launch =
        prepare_launch(build.sandbox, user->identity(), spec, cgroup.covers());
    launch.cgroup_procs = cgroup.procs_files();
    run.result =
        run_build(launch, std::chrono::seconds(60), stop,
                  [&run](std::string_view text) { run.output += text; });
    run.out_of_memory_kills = cgroup.out_of_memory_kills();
    run.memory_by_cgroup = cgroup.covers().memory;
  }
  remove_directory(place.remove);
  while (!run.output.empty() && run.output.back() == '\n')
    run.output.pop_back();
  return run;
}

std::string cargo_advice(const Toolchain& toolchain) {
  return "builds would fail with " + toolchain.cargo.string() +
         "; install Debian's cargo-web (apt install cargo-web) and start with "
         "--cargo /usr/bin/cargo, or pass --cargo with another cargo whose "
         "rustc builds " +
         (toolchain.target.empty() ? std::string("for this host")
                                   : "for " + toolchain.target);
}

}  // namespace

std::string check_sandbox_program() {
  for (const char* directory : {"/usr/bin", "/bin"}) {
    const std::string program = std::string(directory) + "/bwrap";
    if (::access(program.c_str(), X_OK) == 0) return "";
  }
  return "bwrap (bubblewrap) is no longer installed";
}

ToolchainTrial try_toolchain(const BuildSettings& build,
                             const Toolchain& toolchain,
                             const std::filesystem::path& jobs_directory,
                             std::uint64_t min_free) {
  const std::string rustc =
      toolchain.rustc.empty() ? std::string("rustc") : toolchain.rustc.string();
  // An empty library still links the standard library in, so a target
  // without one fails here rather than at every job.
  std::string script = "{ \"$0\" --version && \"$1\" --version; } || exit " +
                       std::to_string(kVersionsFailed) +
                       "; printf '' | \"$1\" --crate-type lib --crate-name "
                       "brax_check --emit metadata -o check.rmeta";
  if (!toolchain.target.empty()) script += " --target \"$2\"";
  script += " -";
  const TryRun run = run_try(build, jobs_directory, min_free,
                             {"/bin/sh", "-c", script, toolchain.cargo.string(),
                              rustc, toolchain.target},
                             toolchain_environment(toolchain));
  const std::string tried = "Failed to try " + toolchain.cargo.string() +
                            " and its rustc in the build sandbox at start";
  if (run.result.end == BuildEnd::kSucceeded && run.error.empty()) return {};
  const std::string what =
      !run.error.empty()
          ? run.error
          : run.result.summary + (run.output.empty() ? "" : ": " + run.output);
  if (says(what, "No space left on device"))
    return {tried + ": no space left on the file system of " +
                run.place.string() + " (" + what + ")",
            "make room there; the server tries its toolchain in the host's "
            "temporary directory when its state directory is full"};
  if (!run.error.empty())
    return {tried + ": " + run.error,
            "see that the server may write " + run.place.string()};
  const std::string limit =
      std::to_string(build.sandbox.limits.memory >> 20) + " MiB";
  if (run.out_of_memory_kills > 0 ||
      says(run.output, "Cannot allocate memory") ||
      says(run.output, "memory allocation of"))
    return {tried + ": out of memory under the builds' limit of " + limit +
                " (--build-memory) (" + what + ")",
            run.memory_by_cgroup
                ? std::string("raise --build-memory")
                : "raise --build-memory; without a cgroup for its builds (a "
                  "server that is neither root nor given its cgroup, as the "
                  "packaged unit's Delegate=yes does) the limit caps address "
                  "space, which rustc needs far more of than memory"};
  if (run.result.summary == "exit status " + std::to_string(kVersionsFailed))
    return {tried + ": cargo or rustc does not run (" +
                (run.output.empty() ? run.result.summary : run.output) + ")",
            cargo_advice(toolchain)};
  return {tried + ": rustc cannot compile an empty library " +
              (toolchain.target.empty() ? std::string("for this host")
                                        : "for " + toolchain.target) +
              " (" + what + ")",
          "that is the compiler's own error; " + cargo_advice(toolchain)};
}

}  // namespace brax::server
