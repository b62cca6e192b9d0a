// Runs one build: the prepared launch (sandbox, user, limits) in its own
// session, standard output and standard error fed to the job's log as they
// come, a wall-clock limit, a periodic limit check and a stop on request.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sandbox/sandbox.h"

namespace brax::server {

enum class BuildEnd {
  kSucceeded,
  kFailed,
  kTimedOut,
  kStopped,
  kOverLimit,
  kNotStarted
};

struct BuildResult {
  BuildEnd end;
  std::string summary;  // one line for the log, e.g. "exit status 101"
};

// Called about once a second while the build runs; a reason stops it.
using LimitCheck = std::function<std::optional<std::string>()>;

// Starts `launch` (argv[0] searched on the launch's PATH, no shell) with
// standard input from /dev/null and both output streams on one pipe, passed
// to `output` chunk by chunk from the calling thread. Past `time_limit`, once
// `stop` is set or when `check` names a reason, the build's session is
// killed. When the command itself exits, whatever it left running in its
// session is killed too.
BuildResult run_build(const Launch& launch,
                      std::chrono::milliseconds time_limit,
                      const std::atomic<bool>& stop,
                      const std::function<void(std::string_view)>& output,
                      const LimitCheck& check = nullptr);

// `command` in `directory` with no sandbox and the server's environment, the
// NAME=value entries of `environment` added in place of same-named ones.
Launch plain_launch(const std::vector<std::string>& command,
                    const std::filesystem::path& directory,
                    const std::vector<std::string>& environment = {});

}  // namespace brax::server
