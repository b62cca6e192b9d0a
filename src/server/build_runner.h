// Runs one build command in a job directory: its own process group, standard
// output and standard error fed to the job's log as they come, a wall-clock
// limit, and a stop on request.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

enum class BuildEnd { kSucceeded, kFailed, kTimedOut, kStopped, kNotStarted };

struct BuildResult {
  BuildEnd end;
  std::string summary;  // one line for the log, e.g. "exit status 101"
};

// Spawns `command` (argv[0] searched on PATH, no shell) in `directory` with
// standard input from /dev/null and both output streams on one pipe, passed
// to `output` chunk by chunk from the calling thread. Past `time_limit`, or
// once `stop` is set, the whole process group is killed. When the command
// itself exits, whatever it left running in its group is killed too. The
// command gets the server's environment with the NAME=value entries of
// `environment` added, replacing those of the same name.
BuildResult run_build(const std::vector<std::string>& command,
                      const std::filesystem::path& directory,
                      std::chrono::milliseconds time_limit,
                      const std::atomic<bool>& stop,
                      const std::function<void(std::string_view)>& output,
                      const std::vector<std::string>& environment = {});

}  // namespace brax::server
