// `brax_server run-build`: one sandboxed build as a command of its own, for a
// Slurm batch script to run on whichever node Slurm picks. Its arguments carry
// the server's build settings and the job's environment; it builds with
// run_sandboxed_build, exactly as the local executor does, prints the build's
// output and the server's notes on standard output, and leaves how the build
// ended in a result file for the server to read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/sandbox/build_runner.h"
#include "server/sandbox/sandboxed_build.h"

namespace brax::server {

inline constexpr const char* kRunBuildCommand = "run-build";

// One build as run-build takes it. settings.users is not carried: the node
// looks its own build user pool up.
struct RunBuildRequest {
  BuildSettings settings;
  JobBuild job;
  std::filesystem::path result_file;
};

// The words after `brax_server` that ask for `request`, starting with
// "run-build". They are arguments, never shell text: quote each one.
std::vector<std::string> run_build_arguments(const RunBuildRequest& request);

// Reads the words after "run-build" (what run_build_arguments made, less its
// first word); nothing, with *error set, for anything else.
std::optional<RunBuildRequest> parse_run_build_arguments(
    const std::vector<std::string>& words, std::string* error);

// Writes `result` to `file` whole (through a temporary name beside it); a
// fatal stop when it cannot.
void write_build_result(const std::filesystem::path& file,
                        const BuildResult& result);

// The result write_build_result left in `file`; nothing when there is none
// or it is not one.
std::optional<BuildResult> read_build_result(const std::filesystem::path& file);

// The run-build command: `words` are its arguments after "run-build".
// Returns the exit status: 0 when the build succeeded, 1 when it did not, 2
// for bad arguments.
int run_build_command(const std::vector<std::string>& words);

}  // namespace brax::server
