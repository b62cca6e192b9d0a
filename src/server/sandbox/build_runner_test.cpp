// The build runner on real processes: how each way of ending is reported and
// that nothing the build started outlives it.
#include "server/sandbox/build_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "common/fatal.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::TempDir;

struct BuildRun {
  BuildResult result;
  std::string output;
};

BuildRun run(const std::vector<std::string>& command, const TempDir& directory,
             std::chrono::milliseconds limit = std::chrono::seconds(60),
             bool stop = false) {
  std::atomic<bool> stop_flag{stop};
  BuildRun outcome{{BuildEnd::kNotStarted, ""}, ""};
  outcome.result =
      run_build(plain_launch(command, directory.path()), limit, stop_flag,
                [&](std::string_view text) { outcome.output += text; });
  return outcome;
}

TEST(BuildRunnerTest, ReportsEachWayABuildEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::chrono::milliseconds limit;
    bool stop;
    BuildEnd end;
    std::string summary;
    std::string output;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Case kCases[] = {
      {"success in the job directory",
       {"sh", "-c", "cat input; echo err >&2"},
       seconds(60),
       false,
       BuildEnd::kSucceeded,
       "exit status 0",
       "in\nerr\n"},
      {"exit status",
       {"sh", "-c", "exit 101"},
       seconds(60),
       false,
       BuildEnd::kFailed,
       "exit status 101",
       ""},
      {"signal",
       {"sh", "-c", "kill -TERM $$"},
       seconds(60),
       false,
       BuildEnd::kFailed,
       "killed by signal 15 (Terminated)",
       ""},
      {"standard input is empty",
       {"sh", "-c", "cat; echo end"},
       seconds(60),
       false,
       BuildEnd::kSucceeded,
       "exit status 0",
       "end\n"},
      {"time limit",
       {"sh", "-c", "echo a; sleep 60"},
       milliseconds(1500),
       false,
       BuildEnd::kTimedOut,
       "stopped: wall-clock limit of 1500 ms reached",
       "a\n"},
      {"stop request",
       {"sleep", "60"},
       seconds(60),
       true,
       BuildEnd::kStopped,
       "stopped: the job was abandoned or the server shut down",
       ""},
      {"no such program",
       {"no-such-program-here"},
       seconds(60),
       false,
       BuildEnd::kNotStarted,
       "cannot start no-such-program-here: No such file or directory (os "
       "error 2)",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    brax::testing::write_file(directory / "input", "in\n");
    const BuildRun outcome = run(c.command, directory, c.limit, c.stop);
    EXPECT_EQ(outcome.result.end, c.end);
    EXPECT_EQ(outcome.result.summary, c.summary);
    EXPECT_EQ(outcome.output, c.output);
  }
}

TEST(BuildRunnerTest, KillsWhatTheBuildLeftRunning) {
  TempDir directory;
  // The background child keeps the output pipe open; the runner must not
  // wait for it, and must kill it.
  const BuildRun outcome = run(
      {"sh", "-c", "(sleep 30; touch survived) & echo $! > child; echo done"},
      directory);
  EXPECT_EQ(outcome.result.end, BuildEnd::kSucceeded);
  EXPECT_EQ(outcome.output, "done\n");
  const std::string child = brax::testing::read_file(directory / "child");
  ASSERT_FALSE(child.empty());
  // The kill is sent before run_build returns; wait (bounded) for it to land.
  // A survivor would sit in its 30-second sleep all along.
  const std::string stat_file =
      "/proc/" + child.substr(0, child.size() - 1) + "/stat";
  std::string state = brax::testing::read_file(stat_file);
  for (int i = 0;
       i < 250 && !state.empty() && state.find(") Z") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = brax::testing::read_file(stat_file);
  }
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

// A child reaped behind the runner's back (SIGCHLD ignored: the kernel reaps
// it at exit) leaves the wait failing: that build fails with the reason, and
// the process goes on.
TEST(BuildRunnerTest, AFailedWaitFailsTheBuildOnly) {
  TempDir directory;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const BuildRun outcome = run({"sh", "-c", "echo ran > marker"}, directory);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(brax::testing::read_file(directory / "marker"), "ran\n");
  EXPECT_EQ(outcome.result.end, BuildEnd::kFailed);
  EXPECT_EQ(outcome.result.summary,
            "cannot wait for the build: " + describe_os_error(ECHILD));
}

}  // namespace
}  // namespace brax::server
