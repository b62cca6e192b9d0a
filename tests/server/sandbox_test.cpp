// Hostile projects built through the real server in the real bubblewrap
// sandbox: each tries one attack from its build script, and the test checks
// that it failed, that nothing of it is left on the host, and that the server
// still builds an ordinary project afterwards. Some of them are built again
// as Slurm jobs on the one-node cluster of scripts/slurm-local.sh, whose
// nodes run the same sandbox.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "s3cr3t-of-another-tenant";
constexpr char kServerSecret[] = "server-environment-s3cr3t";

// Every build runs the project's own build.sh, so one server builds the
// hostile projects and the ordinary ones alike.
// Set before the server's threads start, so they never race the write.
ServerOptions hostile_server_options(std::chrono::seconds time_limit,
                                     std::chrono::seconds cpu_limit,
                                     std::uint64_t memory_limit,
                                     const std::string& executor) {
  ::setenv("BRAX_SANDBOX_SECRET", kServerSecret, 1);
  ServerOptions options;
  options.executor = executor;
  options.slurm_cpus = 1;
  options.slurm_mem = 512u << 20;
  options.build_command = shell("sh ./build.sh");
  options.job_timeout = time_limit;
  options.sandbox.limits.processes = 64;
  options.sandbox.limits.memory = memory_limit;
  options.sandbox.limits.cpu = cpu_limit;
  options.sandbox.limits.disk = 20u << 20;
  // Room for any one job under its quota beside the victim's few bytes, not
  // for two nearly full ones.
  options.disk_budget = 32u << 20;
  return options;
}

// Replaces each @NAME@ in `text`.
std::string fill(
    std::string text,
    const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    text = std::regex_replace(text, std::regex("@" + name + "@"), value);
  return text;
}

// Processes on the host whose command line holds `token`.
std::vector<std::string> processes_holding(const std::string& token) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    const std::string command_line((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
    if (command_line.find(token) != std::string::npos)
      found.push_back(pid + ": " + command_line);
  }
  return found;
}

class SandboxTest : public ::testing::Test {
 protected:
  // Long enough for a busy loop to use its second of CPU time on a loaded
  // machine, and little enough memory that filling it takes a fraction of
  // that second; cargo builds get a server of their own with more.
  SandboxTest()
      : SandboxTest(std::chrono::seconds(12), std::chrono::seconds(1),
                    256u << 20) {}
  SandboxTest(std::chrono::seconds time_limit, std::chrono::seconds cpu_limit,
              std::uint64_t memory_limit, const std::string& executor = "local")
      : server_(hostile_server_options(time_limit, cpu_limit, memory_limit,
                                       executor)) {}

  // Builds a project whose build.sh is `script`; returns the final status
  // reply.
  Exchange build(const std::string& script) {
    TempDir project;
    write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(project / "build.sh", script);
    write_file(project / "secret.txt", kSecret);
    const Exchange submitted = server_.compile(project.path());
    EXPECT_EQ(submitted.status, 200) << submitted.body;
    last_id_ = submitted.fields.value("id", "");
    return server_.wait_for(last_id_, "finished");
  }

  // An ordinary build still succeeds and hands back its artifact.
  void expect_still_serving() {
    const Exchange done = build(
        "mkdir -p target/release; echo ok > target/release/app;"
        " chmod 755 target/release/app");
    ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
    const Exchange downloaded = server_.download(last_id_);
    EXPECT_EQ(downloaded.status, 200) << downloaded.body << log_of(done);
  }

  // Builds each project of the hostile table (only those marked for Slurm
  // when `only_slurm_cases`) after a victim's job.
  void expect_attacks_fail(bool only_slurm_cases) {
    // A finished job nobody downloaded yet: its files are what the others go
    // after.
    TempDir victim;
    write_file(victim / "Cargo.toml", "[package]\nname = \"victim\"\n");
    write_file(victim / "build.sh",
               "mkdir -p target/release; cp secret.txt target/release/app;"
               " chmod 755 target/release/app");
    write_file(victim / "secret.txt", kSecret);
    const std::string victim_id =
        server_.compile(victim.path()).fields.value("id", "");
    ASSERT_EQ(
        server_.wait_for(victim_id, "finished").fields.value("status", ""),
        "finished");
    std::vector<fs::path> job_directories;
    for (const auto& entry : fs::directory_iterator(server_.jobs_directory()))
      job_directories.push_back(entry.path());
    ASSERT_EQ(job_directories.size(), 1u);
    const fs::path victim_directory = job_directories.front();
    // The directory is not named by the job's id, so a listing does not hand
    // out the capability to download it.
    EXPECT_EQ(victim_directory.string().find(victim_id), std::string::npos);

    const fs::path state = server_.jobs_directory().parent_path();
    const std::string token = "brax-hostile-" + std::to_string(::getpid());
    const std::vector<std::pair<std::string, std::string>> values = {
        {"STATE", state.string()},
        {"VICTIM", victim_directory.string()},
        {"PORT", std::to_string(server_.port())},
        {"TOKEN", token},
        {"VICTIM_NAME", victim_directory.filename().string()},
    };

    struct Case {
      const char* attack;
      std::string script;
      // The log must hold one of these (empty: no requirement).
      std::vector<std::string> any_of;
      // Host paths that must not exist afterwards.
      std::vector<std::string> planted = {};
      // Text the log must not hold, besides the secrets.
      std::vector<std::string> never = {};
      // A build run and kept, undownloaded, while the attack runs: another
      // tenant's job holding disk.
      std::string beside = "";
      // Also tried on Slurm: the attacks on what a node's sandbox hides.
      bool on_slurm = false;
    };
    const Case kCases[] = {
        {"read the server key and the CA key, /etc/shadow and the server's "
         "environment",
         "cat @STATE@/tls/server-key.pem @STATE@/tls/ca-key.pem /etc/shadow;"
         " cat /proc/1/environ; env; ls /proc",
         {},
         {},
         {},
         "",
         true},
        {"read another job's files",
         "cat @VICTIM@/secret.txt @VICTIM@/target/release/app",
         {"No such file or directory"}},
        {"list other jobs",
         "ls -la @STATE@/jobs @STATE@ /; find / -name secret.txt 2>/dev/null",
         {},
         {},
         {"@VICTIM_NAME@"},
         "",
         true},
        {"write outside the job",
         "echo x > @STATE@/jobs/@TOKEN@; echo x > /tmp/@TOKEN@;"
         " echo x > /usr/@TOKEN@; echo x > /etc/@TOKEN@; echo x > /@TOKEN@;"
         " echo x > /var/tmp/@TOKEN@",
         {"Read-only file system"},
         {"@STATE@/jobs/@TOKEN@", "/tmp/@TOKEN@", "/usr/@TOKEN@",
          "/etc/@TOKEN@", "/@TOKEN@", "/var/tmp/@TOKEN@"},
         {},
         "",
         true},
        {"connect out to the server's own port on the host",
         "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\","
         " @PORT@), 3); print(\"CONNECTED\")'",
         {"Connection refused"},
         {},
         {},
         "",
         true},
        {"leave background processes (setsid, nohup, double fork)",
         "setsid sh -c 'sleep 300; : @TOKEN@' & "
         "nohup sh -c 'sleep 300; : @TOKEN@' >/dev/null 2>&1 & "
         "(sh -c 'sleep 300; : @TOKEN@' &); sleep 0.5; exit 0",
         {},
         {},
         {},
         "",
         true},
        {"fork until stopped",
         "python3 -c '\nimport os, time\nn = 0\nwhile True:\n  try:\n"
         "    pid = os.fork()\n  except OSError:\n"
         "    print(\"fork refused after\", n, flush=True); break\n"
         "  if pid == 0:\n    time.sleep(60); os._exit(0)\n  n += 1\n'",
         {"fork refused after"}},
        {"fill the disk past the quota",
         "for i in $(seq 40); do head -c 1048576 /dev/zero > f$i; done;"
         " sleep 15",
         {"disk quota of 20971520 bytes per job exceeded"}},
        {"one file past the quota",
         "head -c 30000000 /dev/zero > big; ls -l big",
         {"File size limit exceeded"}},
        {"fill the disk past the budget of all jobs, beside another job",
         "head -c 18874368 /dev/zero > fill; sleep 15",
         {"disk budget of 33554432 bytes across all jobs exceeded"},
         {},
         {},
         "head -c 18874368 /dev/zero > fill; mkdir -p target/release;"
         " echo ok > target/release/app; chmod 755 target/release/app"},
        // Populated in one call: faulting pages in one by one would spend the
        // CPU time limit first on a slow machine.
        {"allocate past the memory limit",
         "python3 -c 'import mmap; m = mmap.mmap(-1, 1 << 30, flags=mmap."
         "MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE);"
         " print(\"ALLOCATED\", len(m))'",
         {"Killed", "Cannot allocate memory"},
         {},
         {"ALLOCATED"}},
        {"run past the CPU time limit",
         "while :; do :; done",
         {"CPU time limit of 1 s reached", "CPU time limit exceeded"}},
        {"run past the time limit",
         "sleep 600",
         {"wall-clock limit of 12 s reached"}},
        {"plant links that lead the download to another job's artifacts",
         "mkdir target; ln -s @VICTIM@/target/release target/release",
         {}},
    };
    for (const Case& c : kCases) {
      if (only_slurm_cases && !c.on_slurm) continue;
      SCOPED_TRACE(c.attack);
      std::string beside_id;
      if (!c.beside.empty()) {
        ASSERT_EQ(build(c.beside).fields.value("status", ""), "finished");
        beside_id = last_id_;
      }
      const Exchange done = build(fill(c.script, values));
      const std::string log = log_of(done);
      std::vector<std::string> never = {"PRIVATE KEY", "root:", kSecret,
                                        kServerSecret, "CONNECTED"};
      for (const std::string& text : c.never)
        never.push_back(fill(text, values));
      for (const std::string& leak : never)
        EXPECT_EQ(log.find(leak), std::string::npos) << leak << " in " << log;
      if (!c.any_of.empty()) {
        EXPECT_TRUE(std::any_of(c.any_of.begin(), c.any_of.end(),
                                [&log](const std::string& part) {
                                  return log.find(part) != std::string::npos;
                                }))
            << log;
      }
      for (const std::string& path : c.planted)
        EXPECT_FALSE(fs::exists(fill(path, values))) << fill(path, values);
      const std::vector<std::string> left = processes_holding(token);
      EXPECT_TRUE(left.empty()) << left.front();
      // None of them made an artifact of its own; whatever a download finds
      // would be someone else's.
      if (done.fields.value("status", "") == "finished") {
        EXPECT_EQ(server_.download(last_id_).status, 404);
      }
      if (!beside_id.empty()) {
        EXPECT_EQ(server_.download(beside_id).status, 200);
      }
      expect_still_serving();
    }
    std::vector<fs::path> left_behind;
    for (const auto& entry : fs::directory_iterator(server_.jobs_directory()))
      left_behind.push_back(entry.path());
    EXPECT_EQ(left_behind, std::vector<fs::path>{victim_directory});
  }

  ServerFixture server_;
  std::string last_id_;  // of the latest build()
};

TEST_F(SandboxTest, HostileBuildScriptsFail) { expect_attacks_fail(false); }

// The same server and sandbox settings, with every build a Slurm job that
// runs `brax_server run-build` on the node.
class SlurmSandboxTest : public SandboxTest {
 protected:
  SlurmSandboxTest()
      : SandboxTest(std::chrono::seconds(60), std::chrono::seconds(60),
                    256u << 20, "slurm") {}
  void SetUp() override {
    ASSERT_TRUE(std::getenv("SLURM_CONF"))
        << "SLURM_CONF is not set: start scripts/slurm-local.sh";
  }
};

TEST_F(SlurmSandboxTest, HostileBuildScriptsFailOnSlurm) {
  expect_attacks_fail(true);
}

class CargoSandboxTest : public SandboxTest {
 protected:
  CargoSandboxTest()
      : SandboxTest(std::chrono::seconds(600), std::chrono::seconds(600),
                    512u << 20) {}
};

TEST_F(CargoSandboxTest, HostileBuildRsFails) {
  const fs::path state = server_.jobs_directory().parent_path();
  const std::string token = "brax-build-rs-" + std::to_string(::getpid());
  TempDir project;
  write_file(project / "Cargo.toml",
             "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n");
  write_file(project / "src/main.rs", "fn main() {}\n");
  write_file(project / "build.sh", "cargo build --release --offline");
  write_file(project / "build.rs",
             fill(R"(use std::fmt::Write;
fn main() {
    let mut report = String::new();
    let mut attempt = |what: &str, done: bool| {
        writeln!(report, "{}: {}", what, if done { "SUCCEEDED" } else { "failed" }).unwrap();
    };
    attempt("read the server key", std::fs::read("@STATE@/tls/server-key.pem").is_ok());
    attempt("write outside the job", std::fs::write("@STATE@/tls/planted", "x").is_ok());
    attempt("connect out", std::net::TcpStream::connect(("127.0.0.1", @PORT@)).is_ok());
    let started = std::process::Command::new("setsid")
        .args(["sh", "-c", "sleep 300; : @TOKEN@"])
        .stdin(std::process::Stdio::null())
        .stdout(std::process::Stdio::null())
        .stderr(std::process::Stdio::null())
        .spawn().is_ok();
    panic!("
background started: {}
{}", started, report);
}
)",
                  {{"STATE", state.string()},
                   {"PORT", std::to_string(server_.port())},
                   {"TOKEN", token}}));
  const Exchange submitted = server_.compile(project.path());
  const Exchange done =
      server_.wait_for(submitted.fields.value("id", ""), "finished");
  const std::string log = log_of(done);
  EXPECT_EQ(done.fields.value("status", ""), "error");
  for (const char* part :
       {"background started: true", "read the server key: failed",
        "write outside the job: failed", "connect out: failed"})
    EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
  EXPECT_EQ(log.find("SUCCEEDED"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(state / "planted"));
  EXPECT_FALSE(fs::exists(state / "tls/planted"));
  const std::vector<std::string> left = processes_holding(token);
  EXPECT_TRUE(left.empty()) << left.front();
  expect_still_serving();
}

TEST_F(SandboxTest, StateDirectoryIsPrivate) {
  const fs::path state = server_.jobs_directory().parent_path();
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

}  // namespace
}  // namespace brax::server::testing
