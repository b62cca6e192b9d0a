// The run-build command line the Slurm executor writes and the node reads
// back, and the result file between them.
#include "server/executors/run_build_command.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::TempDir;

// Gives nearly each field a value of its own, so an option that is dropped, or read into the wrong
// field, shows up as a mismatch. The sandbox mode and network flag are left at their defaults
// here.
RunBuildRequest request_with(std::vector<std::string> command,
                             std::vector<std::string> environment) {
  RunBuildRequest request;
  request.settings.command = std::move(command);
  // Not a whole number of seconds: a limit carried in seconds would come back as 2000 or 3000 ms
  // and fail the comparison.
  request.settings.time_limit = std::chrono::milliseconds(2500);
  request.settings.sandbox.build_user = "builder";
  // The space checks that a path stays one word on the way out and back; the job directory, cache
  // entry and result file below contain one too.
  request.settings.sandbox.state_dir = "/srv/brax state";
  // Four different numbers, so two limits that change places cannot still compare equal.
  request.settings.sandbox.limits = {7, 123456789, std::chrono::seconds(42),
                                     987654321};
  // Zero must come back as zero, not as a missing or refused value.
  request.settings.disk_budget = 0;
  request.settings.read_only = {"/opt/rust/bin", "/srv/crates"};
  request.settings.crate_seals = "/var/lib/brax/crates/seals";
  request.settings.max_artifacts = 5555;
  request.job.job_directory = "/srv/brax state/jobs/abc";
  request.job.environment = std::move(environment);
  request.job.cache_entry = "/srv/brax state/cache/0123";
  request.job.artifact_directory = "armv7-unknown-linux-gnueabihf/release";
  request.job.profile = "release";
  request.result_file = "/srv/brax state/slurm/abc.result";
  return request;
}

// Round trip: a request is turned into words, the words are parsed, and the outcome is compared
// with the request. No shell takes part, so this tests the option format alone, not the quoting in
// the batch script.
TEST(RunBuildCommandTest, ArgumentsReadBackAsTheyWere) {
  struct Case {
    const char* name;
    RunBuildRequest request;
  };
  // The second case puts quotes, substitutions, a newline and "--" inside a single argument. Its
  // environment has a value equal to the separator, a value with a second "=" (B is "x=y z", so
  // the name ends at the first one) and an empty value. In the third the command itself is "--",
  // so only the first "--" may end the options.
  Case cases[] = {
      {"plain", request_with({"cargo", "build", "--release"},
                             {"CARGO_HOME=/c/home", "RUSTC=/opt/rustc"})},
      {"words a shell would read otherwise",
       request_with({"/bin/sh", "-c", "echo 'it''s' $(id) `x` \"--\"\n; -- x"},
                    {"A=--", "B=x=y z", "C="})},
      {"no sandbox, network", request_with({"--"}, {})},
  };
  // Sets what request_with leaves alone, and empties the cache entry, which has to read back as an
  // empty path.
  cases[2].request.settings.sandbox.mode = SandboxMode::kNone;
  cases[2].request.settings.sandbox.network = true;
  cases[2].request.job.cache_entry.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> words = run_build_arguments(c.request);
    // The parser takes only the words after the subcommand, so the first word is checked here and
    // skipped in the call below.
    ASSERT_EQ(words.front(), kRunBuildCommand);
    std::string error;
    const std::optional<RunBuildRequest> read = parse_run_build_arguments(
        std::vector<std::string>(words.begin() + 1, words.end()), &error);
    // Must stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(read) << error;
    // Compared field by field, so a failure names the field that was lost. A field added to the
    // request needs its own line here, or losing it goes unnoticed.
    const BuildSettings& want = c.request.settings;
    const BuildSettings& got = read->settings;
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.time_limit, want.time_limit);
    EXPECT_EQ(got.sandbox.mode, want.sandbox.mode);
    EXPECT_EQ(got.sandbox.build_user, want.sandbox.build_user);
    EXPECT_EQ(got.sandbox.network, want.sandbox.network);
    EXPECT_EQ(got.sandbox.state_dir, want.sandbox.state_dir);
    EXPECT_EQ(got.sandbox.limits.processes, want.sandbox.limits.processes);
    EXPECT_EQ(got.sandbox.limits.memory, want.sandbox.limits.memory);
    EXPECT_EQ(got.sandbox.limits.cpu, want.sandbox.limits.cpu);
    EXPECT_EQ(got.sandbox.limits.disk, want.sandbox.limits.disk);
    EXPECT_EQ(got.disk_budget, want.disk_budget);
    EXPECT_EQ(got.read_only, want.read_only);
    EXPECT_EQ(got.crate_seals, want.crate_seals);
    EXPECT_EQ(got.max_artifacts, want.max_artifacts);
    EXPECT_EQ(read->job.job_directory, c.request.job.job_directory);
    EXPECT_EQ(read->job.environment, c.request.job.environment);
    EXPECT_EQ(read->job.cache_entry, c.request.job.cache_entry);
    EXPECT_EQ(read->job.artifact_directory, c.request.job.artifact_directory);
    EXPECT_EQ(read->job.profile, c.request.job.profile);
    EXPECT_EQ(read->result_file, c.request.result_file);
  }
}

TEST(RunBuildCommandTest, RefusesWhatItDidNotWrite) {
  // A line the parser accepts. The bad cases below, except the last, differ from it in one point
  // each, so a refusal can be put down to that point.
  const std::vector<std::string> good = {
      "--job-dir", "/j", "--result", "/r", "--time-limit-ms", "5", "--", "x"};
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  // "-5" is a number but below zero, and "=x" has a value but nothing before the "=". The last
  // case ends right after an option that needs a value, where a parser must not read past the end
  // of the words.
  const Case kCases[] = {
      {"no command",
       {"--job-dir", "/j", "--result", "/r", "--time-limit-ms", "5", "--"}},
      {"no time limit", {"--job-dir", "/j", "--result", "/r", "--", "x"}},
      {"relative job directory",
       {"--job-dir", "j", "--result", "/r", "--time-limit-ms", "5", "--", "x"}},
      {"negative limit",
       {"--job-dir", "/j", "--result", "/r", "--time-limit-ms", "-5", "--",
        "x"}},
      {"unknown option",
       {"--job-dir", "/j", "--result", "/r", "--time-limit-ms", "5", "--shell",
        "x", "--", "x"}},
      {"environment without a name",
       {"--job-dir", "/j", "--result", "/r", "--time-limit-ms", "5", "--env",
        "=x", "--", "x"}},
      {"missing value", {"--job-dir"}},
  };
  std::string error;
  // Checked first: if this line were refused as well, the refusals below would prove nothing.
  EXPECT_TRUE(parse_run_build_arguments(good, &error)) << error;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_run_build_arguments(c.words, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(RunBuildCommandTest, ResultFileReadsBack) {
  TempDir directory;
  const auto file = directory / "job.result";
  // Nothing has been written yet, so a missing file has to read as no result.
  EXPECT_FALSE(read_build_result(file));
  // Each turn writes to the same path, so a later result must fully replace the one before it. The
  // summaries contain spaces and colons, which must not be taken for the end of a field.
  for (const BuildResult& result :
       {BuildResult{BuildEnd::kSucceeded, "exit status 0"},
        BuildResult{BuildEnd::kOverLimit, "stopped: disk quota of 1 bytes"},
        BuildResult{BuildEnd::kTimedOut, "stopped: wall-clock limit"}}) {
    write_build_result(file, result);
    const std::optional<BuildResult> read = read_build_result(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->end, result.end);
    EXPECT_EQ(read->summary, result.summary);
  }
  // Text that names no known ending gives no result rather than a guess. The Slurm executor then
  // reports that the job ended before the build did.
  brax::testing::write_file(file, "exploded with no summary");
  EXPECT_FALSE(read_build_result(file));
}

}  // namespace
}  // namespace brax::server
