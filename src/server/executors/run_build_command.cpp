/*
 * Carries one build to another process as command-line words and brings its end back through a
 * small file. The server side turns a request into words; the run-build side parses them, runs the
 * sandboxed build and writes the result, which the server side then reads. The writer and parser
 * of the words must agree on every option, and both directions of the result file rely on one
 * table of names. A signal reaches the running build through a shared stop flag.
 */
#include "server/executors/run_build_command.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/fatal.h"
#include "common/text.h"
#include "server/service/server_flags.h"

namespace brax::server {
namespace {

// The server's flags that run-build carries: the build's sandbox and limits.
constexpr const char* kSandboxFlags[] = {
    "--sandbox",       "--build-user",   "--build-processes", "--build-memory",
    "--build-cpu",     "--build-disk",   "--disk-budget",     "--state-dir",
    "--build-network", "--max-artifacts"};

// How a build ended, as the result file names it.
struct EndName {
  BuildEnd end;
  const char* name;
};
// Used for writing and for reading. Names must hold no white space, as the reader takes the name
// up to the first one.
constexpr EndName kEndNames[] = {
    {BuildEnd::kSucceeded, "succeeded"},
    {BuildEnd::kFailed, "failed"},
    {BuildEnd::kTimedOut, "timed-out"},
    {BuildEnd::kStopped, "stopped"},
    {BuildEnd::kOverLimit, "over-limit"},
    {BuildEnd::kNotStarted, "not-started"},
};

// Set by SIGTERM or SIGINT (scancel sends SIGTERM first): the build is
// stopped and its session killed before Slurm's SIGKILL comes.
std::atomic<bool> stop_requested{false};

// A handler can interrupt any code, so it only sets the flag that the build was given.
extern "C" void request_stop(int) { stop_requested = true; }

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is buffered in blocks when it is a file, so without the flush the log would
  // lag behind the build.
  std::fflush(stdout);
}

// The node the build runs on, as Slurm names it, else the host's name.
std::string node_name() {
  // A variable that is set but empty counts as missing.
  if (const char* node = std::getenv("SLURMD_NODENAME"); node && *node)
    return node;
  // One byte is held back from gethostname, so the zeroed array stays terminated even if a long
  // name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

}  // namespace

std::vector<std::string> run_build_arguments(const RunBuildRequest& request) {
  // The job's own command and directories travel as the settings' do.
  const BuildSettings settings =
      settings_for_job(request.settings, request.job);
  const SandboxSettings& sandbox = settings.sandbox;
  std::vector<std::string> words = {
      kRunBuildCommand,
      "--job-dir",
      request.job.job_directory.string(),
      "--result",
      request.result_file.string(),
      "--time-limit-ms",
      std::to_string(settings.time_limit.count()),
      "--sandbox",
      sandbox.mode == SandboxMode::kNone ? "none" : "bwrap",
      "--build-user",
      sandbox.build_user,
      "--build-processes",
      std::to_string(sandbox.limits.processes),
      "--build-memory",
      std::to_string(sandbox.limits.memory),
      "--build-cpu",
      std::to_string(sandbox.limits.cpu.count()),
      "--build-disk",
      std::to_string(sandbox.limits.disk),
      "--state-dir",
      sandbox.state_dir.string(),
      "--max-artifacts",
      std::to_string(settings.max_artifacts),
      "--artifact-dir",
      request.job.artifact_directory,
      "--profile",
      request.job.profile};
  // Zero means no budget and is left out; the parser starts from zero, so both sides agree.
  if (settings.disk_budget != 0)
    words.insert(words.end(),
                 {"--disk-budget", std::to_string(settings.disk_budget)});
  if (!request.job.cache_entry.empty())
    words.insert(words.end(),
                 {"--cache-entry", request.job.cache_entry.string()});
  if (sandbox.network) words.push_back("--build-network");
  // The option is repeated for each directory, and the parser appends them in the same order.
  for (const std::filesystem::path& directory : settings.read_only)
    words.insert(words.end(), {"--read-only", directory.string()});
  if (!settings.crate_seals.empty())
    words.insert(words.end(), {"--crate-seals", settings.crate_seals.string()});
  for (const std::string& entry : request.job.environment)
    words.insert(words.end(), {"--env", entry});
  // Ends the options, so that the build command's own words, which may start with "--", are not
  // read as ours.
  words.push_back("--");
  words.insert(words.end(), settings.command.begin(), settings.command.end());
  return words;
}

std::optional<RunBuildRequest> parse_run_build_arguments(
    const std::vector<std::string>& words, std::string* error) {
  RunBuildRequest request;
  BuildSettings& settings = request.settings;
  // The sandbox flags are the server's own, read by its flag table; only a
  // budget the server gave is one.
  ServerOptions server;
  server.disk_budget = 0;
  // Remembers that a time limit was given, since settings.time_limit alone cannot show whether it
  // was set here.
  bool timed = false;
  std::size_t i = 0;
  const auto fail = [error](const std::string& message) {
    *error = message;
    return std::nullopt;
  };
  // An option with a value uses up two words. In "--profile dev -- cargo build", i stops at 2 and
  // the command starts at 3.
  for (; i < words.size() && words[i] != "--"; ++i) {
    const std::string& option = words[i];
    const ServerFlag* flag = nullptr;
    // Only the listed names are looked up, so any other server flag is refused as unknown.
    for (const char* name : kSandboxFlags)
      if (option == name) flag = find_server_flag(name);
    // A flag without a value must be handled before the next word is taken, or "--build-network"
    // would swallow the "--" after it.
    if (flag != nullptr && flag->value_name.empty()) {
      flag->apply("", server);
      continue;
    }
    if (i + 1 >= words.size())
      return fail("unknown option or missing value: " + option);
    const std::string& value = words[++i];
    if (flag != nullptr) {
      if (std::optional<std::string> refused = flag->apply(value, server))
        return fail(*refused);
    } else if (option == "--job-dir") {
      request.job.job_directory = value;
    } else if (option == "--cache-entry") {
      request.job.cache_entry = value;
    } else if (option == "--artifact-dir") {
      request.job.artifact_directory = value;
    } else if (option == "--profile") {
      request.job.profile = value;
    } else if (option == "--result") {
      request.result_file = value;
    } else if (option == "--time-limit-ms") {
      // The count goes into a signed number of milliseconds, hence the bound. Zero is refused as
      // well.
      const std::optional<std::uint64_t> parsed =
          parse_decimal(value, LLONG_MAX);
      if (!parsed || *parsed == 0) return fail("bad " + option + ": " + value);
      settings.time_limit = std::chrono::milliseconds(*parsed);
      timed = true;
    } else if (option == "--read-only") {
      settings.read_only.push_back(value);
    } else if (option == "--crate-seals") {
      settings.crate_seals = value;
    } else if (option == "--env") {
      // "A=" is accepted as an empty value, while "A" and "=x" are refused. An empty word fails
      // the first test, so front() is not reached for it.
      if (value.find('=') == std::string::npos || value.front() == '=')
        return fail("--env needs NAME=value, not " + value);
      request.job.environment.push_back(value);
    } else {
      return fail("unknown option: " + option);
    }
  }
  // Covers both a missing "--", where i equals the size, and a "--" with nothing after it.
  if (i + 1 >= words.size()) return fail("no build command after --");
  settings.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          words.end());
  // An empty path is not absolute, so this also catches options that were never given.
  if (!request.job.job_directory.is_absolute() ||
      !request.result_file.is_absolute() || !timed)
    return fail("--job-dir, --result (absolute) and --time-limit-ms needed");
  if (!request.job.cache_entry.empty() &&
      !request.job.cache_entry.is_absolute())
    return fail("--cache-entry must be absolute");
  // The whole sandbox is copied first; the state directory is a separate server option and would
  // be overwritten if it were set before.
  settings.sandbox = server.sandbox;
  settings.sandbox.state_dir = server.state_dir;
  settings.disk_budget = server.disk_budget;
  settings.max_artifacts = server.max_artifacts;
  return request;
}

void write_build_result(const std::filesystem::path& file,
                        const BuildResult& result) {
  // An end without an entry in the table is written as "failed".
  const char* name = "failed";
  for (const EndName& entry : kEndNames)
    if (entry.end == result.end) name = entry.name;
  std::filesystem::path temporary = file;
  temporary += ".new";
  {
    // The inner scope closes the file before it is renamed.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The space is written even when the summary is empty, because the reader insists on it.
    out << name << ' ' << result.summary << '\n';
    if (!out.flush()) fatal_stop("Failed to write " + temporary.string());
  }
  std::error_code error;
  // The rename replaces the file in one step, so a reader polling for it does not see a
  // half-written result.
  std::filesystem::rename(temporary, file, error);
  if (error) fatal_stop("Failed to write " + file.string(), error.message());
}

std::optional<BuildResult> read_build_result(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string name;
  std::string summary;
  // "timed-out after 60 s" splits into the name "timed-out" and the summary "after 60 s". A
  // missing file fails at the first read, and only the first line counts.
  if (!(in >> name) || in.get() != ' ' || !std::getline(in, summary))
    return std::nullopt;
  for (const EndName& entry : kEndNames)
    if (name == entry.name) return BuildResult{entry.end, summary};
  return std::nullopt;
}

int run_build_command(const std::vector<std::string>& words) {
  std::string error;
  std::optional<RunBuildRequest> request =
      parse_run_build_arguments(words, &error);
  if (!request) {
    std::fprintf(stderr, "brax_server run-build: %s\n", error.c_str());
    // No result file is written in this case, since its path comes from the arguments that were
    // refused.
    return 2;
  }
  // Zeroed, so SA_RESTART is not set and a signal can interrupt a blocking call. The handlers are
  // in place before the build starts, so an early signal is remembered in the flag.
  struct sigaction action = {};
  action.sa_handler = request_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  BuildSettings& settings = request->settings;
  // The user pool is not among the arguments; it is looked up on the machine that runs the build.
  if (settings.sandbox.mode != SandboxMode::kNone)
    settings.users = build_user_pool(settings.sandbox);
  print("[brax_server] building on " + node_name() + "\n");
  const BuildResult result = run_sandboxed_build(
      settings, request->job, stop_requested, {print, print});
  // Written however the build ended, so the server learns more from it than the exit status can
  // say.
  write_build_result(request->result_file, result);
  return result.end == BuildEnd::kSucceeded ? 0 : 1;
}

}  // namespace brax::server
