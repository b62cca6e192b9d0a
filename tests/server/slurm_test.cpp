// Whole runs of brax_client.exe against a server whose builds are Slurm jobs
// on the one-node cluster of scripts/slurm-local.sh (SLURM_CONF names it),
// each running `brax_server run-build` in the sandbox on the node. What the
// sandbox keeps out is sandbox_test's; here it is Slurm's part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

ServerOptions slurm_options(const std::string& script) {
  ServerOptions options;
  options.executor = "slurm";
  options.slurm_cpus = 1;
  options.slurm_mem = 256u << 20;
  options.build_command = shell(script);
  return options;
}

class SlurmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("SLURM_CONF"))
        << "SLURM_CONF is not set: start scripts/slurm-local.sh";
  }

  // Runs the client in a fresh project holding tag.txt = `tag`.
  brax::testing::ProcessResult run_client(const ServerFixture& server,
                                          const std::string& tag,
                                          fs::path* project_dir) {
    auto project = std::make_unique<TempDir>();
    write_file(*project / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(*project / "tag.txt", tag);
    brax::testing::ProcessOptions in_project;
    in_project.working_directory = project->path();
    in_project.environment = {
        {"BRAX_SERVER_HOST", "localhost"},
        {"BRAX_SERVER_PORT", std::to_string(server.port())},
        {"SSL_CERT_FILE", server.ca_file().string()}};
    *project_dir = project->path();
    {
      std::lock_guard lock(mutex_);
      projects_.push_back(std::move(project));
    }
    return brax::testing::run_client(in_project);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TempDir>> projects_;
};

constexpr const char* kBuildApp =
    "mkdir -p target/release; cp tag.txt target/release/app; "
    "chmod 755 target/release/app";

TEST_F(SlurmTest, ClientRunsEndAsTheirSlurmJobsDo) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds time_limit;
    int exit_status;
    std::vector<std::string> output_parts;
    std::string partition = "";
  };
  const Case kCases[] = {
      // The quotes reach the node as they were; Slurm's CPU count holds in
      // the sandbox.
      {"success",
       std::string("echo \"it's compiling\" with $(nproc) cpu; ") + kBuildApp,
       std::chrono::seconds(60),
       0,
       {"submitted as Slurm job", "building on brax",
        "it's compiling with 1 cpu", "[OK] Compilation successful!"}},
      {"failed build",
       "echo broken >&2; exit 3",
       std::chrono::seconds(60),
       1,
       {"broken\n", "build failed: exit status 3",
        "[ERROR] Compilation failed!"}},
      {"over its time",
       "echo waiting; sleep 120",
       std::chrono::seconds(3),
       1,
       {"waiting\n", "wall-clock limit of 3 s reached"}},
      {"over its memory",
       "echo filling; python3 -c 'x = bytearray(600 << 20)'",
       std::chrono::seconds(60),
       1,
       {"filling\n", "out of memory: the limit is 256 MiB"}},
      {"refused by Slurm",
       kBuildApp,
       std::chrono::seconds(60),
       1,
       {"build failed: cannot submit: sbatch exit status 1",
        "Invalid partition"},
       "nosuch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = slurm_options(c.script);
    options.job_timeout = c.time_limit;
    options.slurm_partition = c.partition;
    ServerFixture server(options);
    fs::path project;
    const auto run = run_client(server, "built by slurm", &project);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    for (const std::string& part : c.output_parts)
      EXPECT_NE(run.out.find(part), std::string::npos)
          << part << " in " << run.out;
    if (c.exit_status == 0) {
      EXPECT_EQ(brax::testing::read_file(project / "target/release/app"),
                "built by slurm");
    }
    // Nothing is left of the job: its directory and its Slurm files.
    EXPECT_TRUE(server.jobs_removed());
    EXPECT_TRUE(fs::is_empty(server.jobs_directory().parent_path() / "slurm"));
  }
}

TEST_F(SlurmTest, TwoJobsRunAtOnce) {
  TempDir meeting;
  // Each build announces itself and waits (60 s at most, room for other
  // tests' jobs on the node) until the other one has too: both meet only
  // when Slurm runs them side by side.
  const std::string script =
      "touch " + (meeting / "$SLURM_JOB_ID").string() +
      "; end=$(( $(date +%s) + 60 )); met=met; while [ $(ls " +
      meeting.path().string() +
      " | wc -l) -lt 2 ]; do [ $(date +%s) -lt $end ] || { met='nev''er met';"
      " break; }; sleep 0.1; done; echo $met; " +
      kBuildApp;
  ServerOptions options = slurm_options(script);
  options.workers = 2;
  // The builds meet in a directory a sandbox would hide.
  options.sandbox.mode = SandboxMode::kNone;
  ServerFixture server(options);
  std::vector<std::future<std::string>> runs;
  for (const std::string tag : {"first", "second"}) {
    runs.push_back(std::async(std::launch::async, [this, &server, tag] {
      fs::path project;
      const auto run = run_client(server, tag, &project);
      EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
      EXPECT_EQ(run.out.find("never met"), std::string::npos) << run.out;
      return brax::testing::read_file(project / "target/release/app");
    }));
  }
  EXPECT_EQ(runs[0].get(), "first");
  EXPECT_EQ(runs[1].get(), "second");
}

TEST_F(SlurmTest, JobNobodyPollsIsCancelled) {
  ServerOptions options = slurm_options("echo started; sleep 120");
  options.idle_timeout = std::chrono::seconds(2);
  ServerFixture server(options);
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  const std::string id = server.compile(project.path()).fields.value("id", "");
  ASSERT_FALSE(id.empty());
  // No polls. The job's directory goes once its Slurm job has left the node.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::is_empty(server.jobs_directory()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::is_empty(server.jobs_directory()));
  const auto listed = run_process(
      {"squeue", "-h", "-t", "all", "-n", "brax-" + id, "-o", "%T"});
  EXPECT_EQ(listed.out, "CANCELLED\n") << listed.err;
}

}  // namespace
}  // namespace brax::server::testing
