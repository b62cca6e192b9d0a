// The brax_server executable killed with SIGKILL and started again on the
// same state directory: every job it had accepted is still known, a finished
// one still downloads, a queued one still runs, and a build that was running
// either failed with the restart in its log (local) or is followed to its end
// (Slurm).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>

#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

// A build that copies tag.txt to target/release/app; in a project holding
// the file "slow" it first says "started" and waits for `gate` to appear
// (30 s at most).
std::string gated_build(const std::filesystem::path& gate) {
  return "if [ -f slow ]; then echo started; end=$(( $(date +%s) + 30 )); "
         "while [ ! -f " +
         gate.string() +
         " ] && [ $(date +%s) -lt $end ]; do sleep 0.1; done; fi; "
         "echo built $(cat tag.txt); mkdir -p target/release; "
         "cp tag.txt target/release/app; chmod 755 target/release/app";
}

class Project {
 public:
  Project(const std::string& tag, bool slow) {
    write_file(dir_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(dir_ / "tag.txt", tag);
    if (slow) write_file(dir_ / "slow", "");
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Polls until the job's log holds `text` or the job ended, for at most a
// minute.
Exchange wait_for_log(const ServiceClient& server, const std::string& id,
                      const std::string& text) {
  Exchange reply;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    reply = server.status(id);
    const std::string state = reply.fields.value("status", "");
    if (log_of(reply).find(text) != std::string::npos || state == "finished" ||
        state == "error")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

// The Slurm builds run unsandboxed: they wait for a gate in the test's
// directory, which a sandbox would hide.
std::vector<std::string> executor_options(const std::string& executor) {
  if (executor == "local") return {"--executor", "local"};
  return {"--executor",  "slurm", "--slurm-cpus", "1",
          "--slurm-mem", "256M",  "--sandbox",    "none"};
}

TEST(RestartTest, JobsOutliveAKilledServer) {
  struct Case {
    const char* executor;
    // What the build that ran during the kill comes to after the restart.
    const char* running_ends;
    const char* running_log;
  };
  const Case kCases[] = {
      {"local", "error", "the server restarted while the build ran"},
      {"slurm", "finished", "built running"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.executor);
    if (std::string(c.executor) == "slurm" && !std::getenv("SLURM_CONF")) {
      ADD_FAILURE() << "SLURM_CONF is not set: start scripts/slurm-local.sh";
      continue;
    }
    TempDir state;
    TempDir gate;
    std::vector<std::string> options = executor_options(c.executor);
    options.insert(options.end(), {"--workers", "1", "--build-shell",
                                   gated_build(gate / "open")});
    const Project fast("finished before", false);
    const Project slow("running", true);
    const Project waiting("queued", false);

    auto first = std::make_unique<ServerProcess>(state.path(), options);
    const std::string finished_id =
        first->compile(fast.path()).fields.value("id", "");
    EXPECT_EQ(
        first->wait_for(finished_id, "finished").fields.value("status", ""),
        "finished");
    const std::string running_id =
        first->compile(slow.path()).fields.value("id", "");
    EXPECT_NE(
        log_of(wait_for_log(*first, running_id, "started\n")).find("started\n"),
        std::string::npos);
    const std::string queued_id =
        first->compile(waiting.path()).fields.value("id", "");
    EXPECT_EQ(first->status(queued_id).fields.value("status", ""), "queued");
    first->kill_now();
    // The build goes on without the server: a Slurm job ends while nobody
    // follows it, an orphaned local one is let go.
    write_file(gate / "open", "");

    ServerProcess second(state.path(), options);
    const Exchange running = second.wait_for(running_id, c.running_ends);
    EXPECT_EQ(running.fields.value("status", ""), c.running_ends);
    const std::string log = log_of(running);
    EXPECT_NE(log.find(c.running_log), std::string::npos) << log;
    // Read up to where the first server had read, not again from the start.
    EXPECT_EQ(log.find("started\n"), log.rfind("started\n")) << log;
    if (std::string(c.running_ends) == "finished") {
      EXPECT_EQ(artifact_of(second.download(running_id), "release/app"),
                "running");
    } else {
      // The status page lists it with the first server's build, and why.
      const std::string recent =
          control_get(state / "control.sock", "/ops/jobs").body;
      EXPECT_NE(recent.find(finished_id), std::string::npos) << recent;
      EXPECT_NE(recent.find("\"reason\":\"" + std::string(c.running_log)),
                std::string::npos)
          << recent;
    }

    EXPECT_EQ(artifact_of(second.download(finished_id), "release/app"),
              "finished before");
    EXPECT_EQ(second.wait_for(queued_id, "finished").fields.value("status", ""),
              "finished");
    EXPECT_EQ(artifact_of(second.download(queued_id), "release/app"), "queued");
  }
}

TEST(RestartTest, SlurmJobIsCancelledWhenTheServerComesBackLocal) {
  ASSERT_TRUE(std::getenv("SLURM_CONF"))
      << "SLURM_CONF is not set: start scripts/slurm-local.sh";
  TempDir state;
  TempDir gate;  // never opened: the build would wait 30 s
  const std::vector<std::string> build = {"--build-shell",
                                          gated_build(gate / "open")};
  std::vector<std::string> on_slurm = executor_options("slurm");
  on_slurm.insert(on_slurm.end(), build.begin(), build.end());
  std::vector<std::string> local = executor_options("local");
  local.insert(local.end(), build.begin(), build.end());
  const Project slow("running", true);

  auto first = std::make_unique<ServerProcess>(state.path(), on_slurm);
  const std::string id = first->compile(slow.path()).fields.value("id", "");
  const std::string started = log_of(wait_for_log(*first, id, "started\n"));
  ASSERT_NE(started.find("started\n"), std::string::npos) << started;
  first->kill_now();

  ServerProcess second(state.path(), local);
  const Exchange failed = second.wait_for(id, "error");
  EXPECT_EQ(failed.fields.value("status", ""), "error");
  const std::string log = log_of(failed);
  EXPECT_NE(log.find("the server restarted while the build ran"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cancelled: this server does not run its builds on "
                     "Slurm"),
            std::string::npos)
      << log;
  // Gone from its node before the server answers, not left to finish.
  const auto listed = run_process(
      {"squeue", "-h", "-t", "all", "-n", "brax-" + id, "-o", "%T"});
  EXPECT_EQ(listed.out, "CANCELLED\n") << listed.err;
  EXPECT_TRUE(std::filesystem::is_empty(state / "slurm"));
}

std::size_t accepted_before(std::mutex& mutex,
                            const std::vector<std::string>& accepted) {
  std::lock_guard lock(mutex);
  return accepted.size();
}

TEST(RestartTest, EveryAcceptedJobIsKnownAfterKillsDuringSubmissions) {
  // Requests in flight meet a server that is gone.
  ::signal(SIGPIPE, SIG_IGN);
  TempDir state;
  const Project project("job", false);
  const std::string body = compile_body(project.path());
  const std::vector<std::string> options = {
      "--build-shell",
      "mkdir -p target/release; cp tag.txt target/release/app; "
      "chmod 755 target/release/app",
      "--max-jobs",
      "100000",
      "--max-queued",
      "100000",
      "--client-jobs",
      "100000",
      "--client-queue",
      "100000"};
  std::vector<std::string> accepted;
  std::mt19937 random(20261215);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess server(state.path(), options);
    std::atomic<bool> killed{false};
    std::mutex mutex;
    std::vector<std::thread> submitters;
    for (int i = 0; i < 2; ++i)
      submitters.emplace_back([&] {
        while (!killed) {
          const Exchange reply = post_json(server.port(), server.ca_file(),
                                           "/compile", body, true);
          if (reply.status != 200) continue;
          std::lock_guard lock(mutex);
          accepted.push_back(reply.fields.value("id", ""));
        }
      });
    // Each round lets a couple of submissions through before the kill lands
    // at a random moment, so a slow machine still puts jobs at risk.
    const std::size_t wanted = accepted_before(mutex, accepted) + 2;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (accepted_before(mutex, accepted) < wanted &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 500)(random)));
    server.kill_now();
    killed = true;
    for (std::thread& thread : submitters) thread.join();
  }
  ASSERT_GT(accepted.size(), 10u);

  ServerProcess server(state.path(), options);
  for (const std::string& id : accepted) {
    const Exchange reply = server.status(id);
    ASSERT_EQ(reply.status, 200) << id << ": " << reply.body;
    EXPECT_NE(reply.fields.value("status", ""), "") << reply.body;
  }
}

}  // namespace
}  // namespace brax::server::testing
