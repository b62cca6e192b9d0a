#include "server/service/build_check.h"

#include <unistd.h>

#include <atomic>
#include <optional>

#include "server/jobs/job_store.h"
#include "server/sandbox/build_runner.h"

namespace brax::server {
namespace {

// Runs `command` as a build with `environment` (NAME=value) in a fresh
// directory below the jobs directory; "" on success, else the summary and
// the output.
std::string run_probe(const BuildSettings& build,
                      const std::filesystem::path& jobs_directory,
                      std::vector<std::string> command,
                      const std::vector<std::string>& environment) {
  const std::filesystem::path probe = jobs_directory / "build-check";
  remove_directory(probe);
  std::error_code error;
  std::filesystem::create_directories(probe, error);
  if (error) return "cannot create " + probe.string() + ": " + error.message();
  const std::atomic<bool> stop{false};
  std::string no_user = "no build user";
  const std::optional<BuildUserLease> user =
      lease_build_user(build.users, stop, &no_user);
  if (!user) return no_user;
  if (const Outcome handed = give_to_build_user(probe, user->identity());
      !handed.ok())
    return handed.reason();
  BuildSpec spec{std::move(command), probe, {}, {}};
  for (const std::filesystem::path& directory : build.read_only)
    spec.binds.push_back({directory, directory.string(), false});
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos)
      spec.environment.emplace_back(entry.substr(0, equals),
                                    entry.substr(equals + 1));
  }
  std::string output;
  const BuildResult result = run_build(
      prepare_launch(build.sandbox, user->identity(), spec, CgroupCover{}),
      std::chrono::seconds(60), stop,
      [&output](std::string_view text) { output += text; });
  remove_directory(probe);
  if (result.end == BuildEnd::kSucceeded) return "";
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return result.summary + (output.empty() ? "" : ": " + output);
}

}  // namespace

std::string check_sandbox_program() {
  for (const char* directory : {"/usr/bin", "/bin"}) {
    const std::string program = std::string(directory) + "/bwrap";
    if (::access(program.c_str(), X_OK) == 0) return "";
  }
  return "bwrap (bubblewrap) is no longer installed";
}

std::string try_toolchain(const BuildSettings& build,
                          const Toolchain& toolchain,
                          const std::filesystem::path& jobs_directory) {
  const std::string rustc =
      toolchain.rustc.empty() ? std::string("rustc") : toolchain.rustc.string();
  // An empty library still links the standard library in, so a target
  // without one fails here rather than at every job.
  std::string script =
      "\"$0\" --version && \"$1\" --version && "
      "printf '' | \"$1\" --crate-type lib --crate-name brax_check "
      "--emit metadata -o check.rmeta";
  if (!toolchain.target.empty()) script += " --target \"$2\"";
  script += " -";
  return run_probe(build, jobs_directory,
                   {"/bin/sh", "-c", script, toolchain.cargo.string(), rustc,
                    toolchain.target},
                   toolchain_environment(toolchain));
}

std::string toolchain_advice(const Toolchain& toolchain) {
  return "builds would fail with " + toolchain.cargo.string() +
         "; install Debian's cargo-web (apt install cargo-web) and start with "
         "--cargo /usr/bin/cargo, or pass --cargo with another cargo whose "
         "rustc builds " +
         (toolchain.target.empty() ? std::string("for this host")
                                   : "for " + toolchain.target);
}

}  // namespace brax::server
