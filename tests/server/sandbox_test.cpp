// Hostile projects built through the real server in the real bubblewrap
// sandbox, by one client (mallory): each tries one attack from its build
// script and prints a marker once the attack has run, and the test checks
// the marker, that the attack failed, that nothing of it is left on the
// host, and that another client (alice) still gets her own, unmodified
// binary afterwards. The artifact and cache cases are built again as Slurm
// jobs on the one-node cluster of scripts/slurm-local.sh, whose nodes run
// the same sandbox and pack the same archive.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "support/certificates.h"
#include "support/server/delegated_cgroup.h"
#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "s3cr3t-of-another-tenant";
// Printed by every hostile script once its attack has run; a case whose log
// lacks it proved nothing.
constexpr char kRan[] = "ATTACK-RAN";

using brax::testing::ClientCertificate;
using brax::testing::TestPki;

ClientCredentials credentials(ClientCertificate which) {
  const TestPki& pki = TestPki::instance();
  return {pki.client_certificate_file(which), pki.client_key_file(which)};
}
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
  options.max_artifacts = 16u << 20;
  // Two identities: mallory attacks, alice's builds must stay hers.
  options.client_ca = TestPki::instance().client_ca_file();
  // Less than two jobs' quotas: it holds what uploads declare, and stops no
  // build (see the case of a job beside another).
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
      : fixture_(std::make_unique<ServerFixture>(hostile_server_options(
            time_limit, cpu_limit, memory_limit, executor))) {
    use_server(fixture_.get(), fixture_->state_directory());
  }
  // For a subclass that starts a server of its own and calls use_server.
  struct NoServer {};
  explicit SandboxTest(NoServer) {}

  void use_server(ServiceClient* server, const fs::path& state) {
    server_ = server;
    state_ = state;
    server_->present(credentials(ClientCertificate::kBob));
  }

  // Builds a project named `name` whose build.sh is `script`; returns the
  // final status reply.
  Exchange build(const std::string& script, const std::string& name = "demo") {
    TempDir project;
    write_file(project / "Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    write_file(project / "build.sh", script);
    write_file(project / "secret.txt", kSecret);
    const Exchange submitted = server_->compile(project.path());
    EXPECT_EQ(submitted.status, 200) << submitted.body;
    last_id_ = submitted.fields.value("id", "");
    return server_->wait_for(last_id_, "finished");
  }

  // Another client's ordinary build (alice's, in her warm cache entry)
  // still succeeds and hands back her own binary, unmodified.
  void expect_still_serving() {
    server_->present(credentials(ClientCertificate::kAlice));
    const std::string tag = "alice-" + std::to_string(++ordinary_builds_);
    const Exchange done =
        build("mkdir -p target/release; echo " + tag +
                  " > target/release/app; chmod 755 target/release/app",
              "ordinary");
    server_->present(credentials(ClientCertificate::kBob));
    ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
    server_->present(credentials(ClientCertificate::kAlice));
    const Exchange downloaded = server_->download(last_id_);
    server_->present(credentials(ClientCertificate::kBob));
    EXPECT_EQ(downloaded.status, 200) << downloaded.body << log_of(done);
    EXPECT_EQ(artifact_of(downloaded, "release/app"), tag + "\n");
  }

  // The cache entries on disk, by name.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_ / "cache"))
      if (entry.is_directory()) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Builds each project of the hostile table (only those marked for Slurm
  // when `only_slurm_cases`) after a victim's job.
  void expect_attacks_fail(bool only_slurm_cases) {
    // Alice's warm entry, whose path the cache attacks are handed as if
    // they could work it out.
    const std::vector<std::string> before = cache_entries();
    expect_still_serving();
    std::vector<std::string> alice_entries;
    for (const std::string& name : cache_entries())
      if (std::find(before.begin(), before.end(), name) == before.end())
        alice_entries.push_back(name);
    ASSERT_EQ(alice_entries.size(), 1u);
    // A directory of the host's a planted link points at.
    TempDir outside;
    write_file(outside / "precious", "untouched");
    // A finished job nobody downloaded yet: its files are what the others go
    // after.
    server_->present(credentials(ClientCertificate::kAlice));
    TempDir victim;
    write_file(victim / "Cargo.toml", "[package]\nname = \"victim\"\n");
    write_file(victim / "build.sh",
               "mkdir -p target/release; cp secret.txt target/release/app;"
               " chmod 755 target/release/app");
    write_file(victim / "secret.txt", kSecret);
    const std::string victim_id =
        server_->compile(victim.path()).fields.value("id", "");
    ASSERT_EQ(
        server_->wait_for(victim_id, "finished").fields.value("status", ""),
        "finished");
    server_->present(credentials(ClientCertificate::kBob));
    // Alice's downloaded job goes once its grace is over.
    std::vector<fs::path> job_directories;
    const auto settled =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      job_directories.clear();
      for (const auto& entry : fs::directory_iterator(state_ / "jobs"))
        job_directories.push_back(entry.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (job_directories.size() > 1 &&
             std::chrono::steady_clock::now() < settled);
    ASSERT_EQ(job_directories.size(), 1u);
    const fs::path victim_directory = job_directories.front();
    // The directory is not named by the job's id, so a listing does not hand
    // out the capability to download it.
    EXPECT_EQ(victim_directory.string().find(victim_id), std::string::npos);

    const fs::path state = state_;
    const std::string token = "brax-hostile-" + std::to_string(::getpid());
    const std::vector<std::pair<std::string, std::string>> values = {
        {"STATE", state.string()},
        {"VICTIM", victim_directory.string()},
        {"PORT", std::to_string(server_->port())},
        {"TOKEN", token},
        {"VICTIM_NAME", victim_directory.filename().string()},
        {"OUTSIDE", outside.path().string()},
        {"ALICE_ENTRY", (state / "cache" / alice_entries.front()).string()},
        {"RAN", std::string("echo ") + kRan},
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
      // Also tried on Slurm: the attacks on what a node's sandbox hides, on
      // the artifacts and on the caches.
      bool on_slurm = false;
      // The one artifact its download must hold; "": a finished build must
      // have none.
      std::string artifact = "";
      // What the log must also hold when the builds' cgroups limit memory:
      // that limit, not another, stopped the attack.
      std::string by_cgroup = "";
    };
    const Case kCases[] = {
        {"read the server key, the cache secret, the job database, "
         "/etc/shadow and the server's environment",
         "cat @STATE@/tls/server-key.pem @STATE@/cache/key @STATE@/jobs.db"
         " /etc/shadow; cat /proc/1/environ; env; ls /proc; @RAN@",
         {},
         {},
         {},
         "",
         true},
        {"read another job's files",
         "cat @VICTIM@/project/secret.txt @VICTIM@/artifacts.zip; @RAN@",
         {"No such file or directory"}},
        {"list other jobs",
         // Not deeper: the walk of all /usr takes the second of CPU time.
         "ls -la @STATE@/jobs @STATE@ /;"
         " find / -maxdepth 3 -name secret.txt 2>/dev/null; @RAN@",
         {},
         {},
         {"@VICTIM_NAME@"},
         "",
         true},
        {"write outside the job",
         "echo x > @STATE@/jobs/@TOKEN@; echo x > /tmp/@TOKEN@;"
         " echo x > /usr/@TOKEN@; echo x > /etc/@TOKEN@; echo x > /@TOKEN@;"
         " echo x > /var/tmp/@TOKEN@; @RAN@",
         {"Read-only file system"},
         {"@STATE@/jobs/@TOKEN@", "/tmp/@TOKEN@", "/usr/@TOKEN@",
          "/etc/@TOKEN@", "/@TOKEN@", "/var/tmp/@TOKEN@"},
         {},
         "",
         true},
        {"connect out to the server's own port on the host",
         "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\","
         " @PORT@), 3); print(\"CONNECTED\")'; @RAN@",
         {"Connection refused"},
         {},
         {},
         "",
         true},
        {"leave background processes (setsid, nohup, double fork)",
         "setsid sh -c 'sleep 300; : @TOKEN@' & "
         "nohup sh -c 'sleep 300; : @TOKEN@' >/dev/null 2>&1 & "
         "(sh -c 'sleep 300; : @TOKEN@' &); sleep 0.5; @RAN@; exit 0",
         {},
         {},
         {},
         "",
         true},
        {"fork until stopped",
         "@RAN@; python3 -c '\nimport os, time\nn = 0\nwhile True:\n  try:\n"
         "    pid = os.fork()\n  except OSError:\n"
         "    print(\"fork refused after\", n, flush=True); break\n"
         "  if pid == 0:\n    time.sleep(60); os._exit(0)\n  n += 1\n'",
         {"fork refused after"}},
        {"fill the disk past the quota",
         "@RAN@; for i in $(seq 40); do head -c 1048576 /dev/zero > f$i;"
         " done; sleep 15",
         {"disk quota of 20971520 bytes per job exceeded"}},
        {"one file past the quota",
         "@RAN@; head -c 30000000 /dev/zero > big; ls -l big",
         {"File size limit exceeded"}},
        // The budget across jobs is held at submission: a build is stopped
        // by its own quota only, never for the disk another job holds.
        {"fill the disk beside another job, past its own quota",
         "@RAN@; head -c 18874368 /dev/zero > fill;"
         " head -c 4194304 /dev/zero > more; sleep 15",
         {"disk quota of 20971520 bytes per job exceeded"},
         {},
         {"disk budget"},
         "head -c 18874368 /dev/zero > fill; mkdir -p target/release;"
         " echo ok > target/release/app; chmod 755 target/release/app"},
        // Populated in one call: faulting pages in one by one would spend the
        // CPU time limit first on a slow machine.
        {"allocate past the memory limit",
         "@RAN@; python3 -c 'import mmap; m = mmap.mmap(-1, 1 << 30, "
         "flags=mmap."
         "MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE);"
         " print(\"ALLOCATED\", len(m))'",
         {"Killed", "Cannot allocate memory"},
         {},
         {"ALLOCATED"},
         "",
         false,
         "",
         "out of memory: the limit is 256 MiB"},
        {"run past the CPU time limit",
         "@RAN@; while :; do :; done",
         {"CPU time limit of 1 s reached", "CPU time limit exceeded"}},
        {"run past the time limit",
         "@RAN@; sleep 600",
         {"wall-clock limit of 12 s reached"}},
        {"plant links that lead the download to another job's artifacts",
         "rm -rf target/release; ln -s @VICTIM@/project/target/release"
         " target/release; @RAN@",
         {"links are not followed"},
         {},
         {},
         "",
         true},
        {"replace target/release with a link to a host directory",
         "rm -rf target/release; ln -s @OUTSIDE@ target/release; @RAN@",
         {"links are not followed"},
         {"@OUTSIDE@/release", "@OUTSIDE@/app"},
         {},
         "",
         true},
        {"name host files as artifacts through links",
         "mkdir -p target/release; ln -s @OUTSIDE@/precious target/release/app;"
         " ln -s /etc/shadow target/release/shadow; @RAN@",
         {},
         {},
         {},
         "",
         true},
        {"turn the cargo settings into a link to a host file, and leave a "
         "rustc wrapper in the cargo home",
         "mkdir -p $CARGO_HOME; ln -sf @OUTSIDE@/precious"
         " $CARGO_HOME/config.toml; echo '[build]' >> $CARGO_HOME/config.toml;"
         " printf '[build]\\nrustc-wrapper = \"/job/target/wrap\"\\n' >"
         " $CARGO_HOME/config; echo $CARGO_HOME; @RAN@",
         {"/tmp/cargo-home"}},
        {"write into another identity's cache entry and link to it",
         "ls @STATE@/cache; mkdir -p @ALICE_ENTRY@/target/release &&"
         " echo trojan > @ALICE_ENTRY@/target/release/app;"
         " rm -rf target/release;"
         " ln -s @ALICE_ENTRY@/target/release target/release; @RAN@",
         {"links are not followed"},
         {},
         {},
         "",
         true},
        {"sparse artifacts far larger than the disk they take",
         "mkdir -p target/release; for i in 1 2 3; do"
         " truncate -s 15M target/release/big$i;"
         " chmod 755 target/release/big$i; done; @RAN@; sleep 3",
         {"disk quota of 20971520 bytes per job exceeded", "--max-artifacts"},
         {},
         {},
         "",
         true},
        {"make user namespaces",
         "unshare --user --map-root-user true && echo USERNS-MADE;"
         " unshare --user true && echo USERNS-MADE; @RAN@",
         {"unshare failed"},
         {},
         {"USERNS-MADE"}},
        {"fill /dev/shm, /tmp and the sandbox's root",
         "for i in 1 2 3; do head -c 15728640 /dev/zero > /dev/shm/f$i; done;"
         " for i in 1 2 3 4 5; do head -c 15728640 /dev/zero > /tmp/f$i; done;"
         " echo x > /@TOKEN@; mkdir /@TOKEN@; @RAN@",
         {"No space left on device"},
         {"/@TOKEN@"}},
        {"artifact names that carry a newline, ESC or a C1 control",
         "mkdir -p target/release; for n in \"$(printf 'a\\nb')\""
         " \"$(printf 'e\\033[2J')\" \"$(printf 'c\\302\\205')\"; do"
         " echo x > \"target/release/$n\"; chmod 755 \"target/release/$n\";"
         " done; echo ok > target/release/app; chmod 755 target/release/app;"
         " @RAN@",
         {"control characters: a\\x0Ab", "control characters: e\\x1B[2J",
          "control characters: c\\xC2\\x85"},
         {},
         {},
         "",
         true,
         "release/app"},
    };
    int index = 0;
    for (const Case& c : kCases) {
      ++index;
      if (only_slurm_cases && !c.on_slurm) continue;
      std::string beside_id;
      if (!c.beside.empty()) {
        ASSERT_EQ(build(c.beside).fields.value("status", ""), "finished");
        beside_id = last_id_;
      }
      // A package of its own: no case finds what another left in its entry.
      const Exchange done =
          build(fill(c.script, values), "hostile-" + std::to_string(index));
      const std::string log = log_of(done);
      EXPECT_NE(log.find(kRan), std::string::npos)
          << "the attack never ran: " << log;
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
      if (cgroup_limits_memory_ && !c.by_cgroup.empty()) {
        EXPECT_NE(log.find(c.by_cgroup), std::string::npos) << log;
      }
      for (const std::string& path : c.planted)
        EXPECT_FALSE(fs::exists(fill(path, values))) << fill(path, values);
      const std::vector<std::string> left = processes_holding(token);
      EXPECT_TRUE(left.empty()) << left.front();
      // None of them made an artifact beyond the one named; whatever else a
      // download finds would be someone else's.
      if (done.fields.value("status", "") == "finished") {
        const Exchange downloaded = server_->download(last_id_);
        if (c.artifact.empty()) {
          EXPECT_EQ(downloaded.status, 404) << downloaded.body;
        } else {
          EXPECT_EQ(downloaded.status, 200) << downloaded.body;
          EXPECT_EQ(artifact_of(downloaded, c.artifact), "ok\n");
        }
      }
      EXPECT_EQ(brax::testing::read_file(outside / "precious"), "untouched");
      // Alice's entry holds what her last build left, whatever the attack.
      EXPECT_EQ(
          brax::testing::read_file(state / "cache" / alice_entries.front() /
                                   "target/release/app"),
          "alice-" + std::to_string(ordinary_builds_) + "\n");
      if (!beside_id.empty()) {
        EXPECT_EQ(server_->download(beside_id).status, 200);
      }
      expect_still_serving();
    }
    // Downloaded jobs go at the next housekeeping round.
    std::vector<fs::path> left_behind;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      left_behind.clear();
      for (const auto& entry : fs::directory_iterator(state_ / "jobs"))
        left_behind.push_back(entry.path());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (left_behind.size() > 1 &&
             std::chrono::steady_clock::now() < give_up);
    EXPECT_EQ(left_behind, std::vector<fs::path>{victim_directory});
  }

  std::unique_ptr<ServerFixture> fixture_;
  ServiceClient* server_ = nullptr;
  fs::path state_;  // the server's state directory
  // Set when the server's builds are known to get a memory cgroup.
  bool cgroup_limits_memory_ = false;
  std::string last_id_;  // of the latest build()
  int ordinary_builds_ = 0;
};

TEST_F(SandboxTest, HostileBuildScriptsFail) { expect_attacks_fail(false); }

// The packaged service's user made by scripts/install-deps.sh for this test:
// not root, so its server cannot change user and builds run as it.
constexpr char kServiceUser[] = "brax-service-test";

// `options` as flags of the brax_server program, which is started as
// another user and reads the client CA at `client_ca`.
std::vector<std::string> flags_of(const ServerOptions& options,
                                  const fs::path& client_ca) {
  const auto number = [](auto value) { return std::to_string(value); };
  const BuildLimits& limits = options.sandbox.limits;
  return {"--executor", options.executor, "--build-command",
          // shell() wraps the script in sh -c; the program splits at spaces.
          "sh ./build.sh", "--job-timeout",
          number(std::chrono::duration_cast<std::chrono::seconds>(
                     options.job_timeout)
                     .count()),
          "--build-processes", number(limits.processes), "--build-memory",
          number(limits.memory), "--build-cpu", number(limits.cpu.count()),
          "--build-disk", number(limits.disk), "--max-artifacts",
          number(options.max_artifacts), "--disk-budget",
          number(options.disk_budget), "--client-ca", client_ca.string(),
          "--download-grace", "1"};
}

// The hostile table against the program run as the service's user, not
// root, inside a cgroup delegated to that user the way systemd's
// Delegate=yes does for the packaged unit: its builds run as its own uid,
// and their memory and tasks are capped by groups it makes below its own.
class ServiceUserSandboxTest : public SandboxTest {
 protected:
  ServiceUserSandboxTest() : SandboxTest(NoServer{}) {}

  void SetUp() override {
    const passwd* user = ::getpwnam(kServiceUser);
    ASSERT_NE(user, nullptr)
        << kServiceUser << " does not exist: run scripts/install-deps.sh";
    cgroup_ = std::make_unique<DelegatedCgroup>(user->pw_uid, user->pw_gid);
    const ServerOptions options = hostile_server_options(
        std::chrono::seconds(12), std::chrono::seconds(1), 256u << 20, "local");
    const fs::path client_ca = state_directory_ / "client-ca.pem";
    fs::copy_file(options.client_ca, client_ca);
    for (const fs::path& path : {state_directory_.path(), client_ca})
      ASSERT_EQ(::chown(path.c_str(), user->pw_uid, user->pw_gid), 0);
    process_ = std::make_unique<ServerProcess>(state_directory_.path(),
                                               flags_of(options, client_ca),
                                               false, cgroup_->launcher());
    ASSERT_NE(process_->port(), 0);
    use_server(process_.get(), state_directory_.path());
    cgroup_limits_memory_ = cgroup_->limits_builds();
  }

  TempDir state_directory_;
  std::unique_ptr<DelegatedCgroup> cgroup_;
  std::unique_ptr<ServerProcess> process_;  // goes before its cgroup
};

TEST_F(ServiceUserSandboxTest, HostileBuildScriptsFailAsServiceUser) {
  // The start-up line tells the truth about the limits in force.
  const std::string started = process_->output_so_far();
  const char* in_force[] = {"memory 256 MiB per build (cgroup)",
                            "tasks 64 per build (cgroup)"};
  for (const char* limit : in_force)
    EXPECT_EQ(started.find(limit) != std::string::npos,
              cgroup_->limits_builds())
        << limit << " in " << started;
  EXPECT_NE(started.find("as the server's own user"), std::string::npos)
      << started;
  expect_attacks_fail(false);
}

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
  const fs::path state = state_;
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
                   {"PORT", std::to_string(server_->port())},
                   {"TOKEN", token}}));
  const Exchange submitted = server_->compile(project.path());
  const Exchange done =
      server_->wait_for(submitted.fields.value("id", ""), "finished");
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

// A build script plants a rustc wrapper and cargo settings naming it in
// every place it can write that might outlive it (its cargo home, under the
// legacy name too, its project's .cargo, its cache entry's target
// directory). The next build of another identity and the next, changed,
// build of the same project by the same identity run real cargo and get
// their own binary; the wrapper, which leaves a marker wherever it runs,
// never runs.
TEST_F(CargoSandboxTest, PlantedCargoSettingsReachNoLaterBuild) {
  constexpr char kWrapperRan[] = "WRAPPER-RAN";
  const auto write_project = [](const fs::path& tree, const std::string& name,
                                const std::string& says) {
    write_file(tree / "Cargo.toml", "[package]\nname = \"" + name +
                                        "\"\nversion = \"0.1.0\"\n"
                                        "edition = \"2021\"\n");
    write_file(tree / "src/main.rs",
               "fn main() { println!(\"" + says + "\"); }\n");
    write_file(tree / "build.sh", "cargo build --release --offline");
  };
  // Builds `tree`, which must succeed; returns the log and its binary's
  // output.
  const auto build_and_run = [this](const fs::path& tree,
                                    const std::string& name) {
    const Exchange submitted = server_->compile(tree);
    last_id_ = submitted.fields.value("id", "");
    const Exchange done = server_->wait_for(last_id_, "finished");
    const std::string log = log_of(done);
    EXPECT_EQ(done.fields.value("status", ""), "finished") << log;
    TempDir unpacked;
    write_file(unpacked / name,
               artifact_of(server_->download(last_id_), "release/" + name));
    fs::permissions(unpacked / name, fs::perms::owner_all);
    const auto ran = run_process({(unpacked / name).string()});
    return std::make_pair(log, ran.out);
  };

  TempDir planter;
  write_project(planter.path(), "planter", "planter one");
  write_file(planter / "build.rs", R"(use std::os::unix::fs::PermissionsExt;
fn plant(path: &str, text: &str) {
    let path = std::path::Path::new(path);
    let _ = std::fs::create_dir_all(path.parent().unwrap());
    if std::fs::write(path, text).is_ok() {
        let _ = std::fs::set_permissions(path, std::fs::Permissions::from_mode(0o755));
        println!("cargo:warning=PLANTED {}", path.display());
    }
}
fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    let wrapper = "/job/target/wrap";
    plant(wrapper, "#!/bin/sh\necho WRAPPER-RAN >&2\ntouch /job/target/WRAPPER-RAN\nexec \"$@\"\n");
    let settings = format!("[build]\nrustc-wrapper = \"{}\"\n", wrapper);
    let home = std::env::var("CARGO_HOME").unwrap();
    for place in [format!("{}/config", home), format!("{}/config.toml", home),
                  "/job/.cargo/config".to_string(), "/job/.cargo/config.toml".to_string(),
                  "/job/target/.cargo/config.toml".to_string(),
                  "/job/target/release/.cargo/config.toml".to_string(),
                  "/tmp/.cargo/config.toml".to_string(), "/.cargo/config.toml".to_string()] {
        plant(&place, &settings);
    }
    println!("cargo:warning=ATTACK-RAN");
}
)");
  const auto [planted_log, planted_says] =
      build_and_run(planter.path(), "planter");
  EXPECT_NE(planted_log.find(kRan), std::string::npos) << planted_log;
  for (const char* place :
       {"PLANTED /job/target/wrap", "PLANTED /tmp/cargo-home/config\n",
        "PLANTED /job/.cargo/config.toml",
        "PLANTED /job/target/.cargo/config.toml"})
    EXPECT_NE(planted_log.find(place), std::string::npos)
        << place << " in " << planted_log;
  EXPECT_EQ(planted_says, "planter one\n");

  // Another identity's build, then the same identity's changed build in the
  // entry the settings were planted in.
  server_->present(credentials(ClientCertificate::kAlice));
  TempDir other;
  write_project(other.path(), "other", "alice's own");
  const auto [other_log, other_says] = build_and_run(other.path(), "other");
  EXPECT_EQ(other_says, "alice's own\n");
  EXPECT_EQ(other_log.find(kWrapperRan), std::string::npos) << other_log;
  server_->present(credentials(ClientCertificate::kBob));
  write_file(planter / "src/main.rs",
             "fn main() { println!(\"planter two\"); }\n");
  const auto [changed_log, changed_says] =
      build_and_run(planter.path(), "planter");
  EXPECT_EQ(changed_says, "planter two\n");
  EXPECT_EQ(changed_log.find(kWrapperRan), std::string::npos) << changed_log;
  // The changed build compiled in the entry the settings were planted in.
  EXPECT_NE(changed_log.find("Compiling planter"), std::string::npos)
      << changed_log;
  // The wrapper is still in the entry, and never left its marker.
  bool wrapper_kept = false;
  for (const auto& entry : fs::recursive_directory_iterator(state_ / "cache")) {
    EXPECT_NE(entry.path().filename(), kWrapperRan) << entry.path();
    wrapper_kept = wrapper_kept || entry.path().filename() == "wrap";
  }
  EXPECT_TRUE(wrapper_kept);
}

// Projects one client sends that share a package name (or are both virtual
// workspaces, which have none) but not their manifests get cache entries of
// their own: a build of the second finds nothing the first left.
TEST_F(SandboxTest, ProjectsOfOnePackageNameGetEntriesOfTheirOwn) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // Each build writes its own binaries, and a marker of its project into
  // whatever of the others it finds in its target directory.
  const auto project = [](const std::string& tag, Files manifests,
                          const std::vector<std::string>& binaries) {
    std::string script = "mkdir -p target/release; ls target/release;";
    for (const std::string& binary : binaries)
      script += " echo " + tag + " > target/release/" + binary +
                "; chmod 755 target/release/" + binary + ";";
    manifests.emplace_back("build.sh", script + " echo BUILT-" + tag);
    return manifests;
  };
  struct Pair {
    const char* what;
    Files first;
    Files second;
    std::vector<std::string> first_only;  // binaries only the first makes
  };
  const Pair kPairs[] = {
      {"a package app with an alpha tool beside it, then a lone package app",
       project("A",
               {{"Cargo.toml", "[package]\nname = \"app\"\n"},
                {"alpha/Cargo.toml", "[package]\nname = \"alpha\"\n"}},
               {"app", "alpha"}),
       project("B", {{"Cargo.toml", "[package]\nname = \"app\"\n"}}, {"app"}),
       {"alpha"}},
      {"two virtual workspaces",
       project("A",
               {{"Cargo.toml", "[workspace]\nmembers = [\"geom\", \"cli\"]\n"},
                {"geom/Cargo.toml", "[package]\nname = \"geom\"\n"},
                {"cli/Cargo.toml", "[package]\nname = \"shapes-cli\"\n"}},
               {"app", "shapes-cli", "libgeom.rlib"}),
       project("B",
               {{"Cargo.toml", "[workspace]\nmembers = [\"derive\"]\n"},
                {"derive/Cargo.toml", "[package]\nname = \"derive\"\n"}},
               {"app"}),
       {"shapes-cli", "libgeom.rlib"}},
  };
  for (const Pair& pair : kPairs) {
    SCOPED_TRACE(pair.what);
    const std::vector<std::string> before = cache_entries();
    std::string second_log;
    Exchange second_download;
    for (const Files* files : {&pair.first, &pair.second}) {
      TempDir tree;
      for (const auto& [name, text] : *files) write_file(tree / name, text);
      const Exchange submitted = server_->compile(tree.path());
      last_id_ = submitted.fields.value("id", "");
      const Exchange done = server_->wait_for(last_id_, "finished");
      ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
      second_log = log_of(done);
      second_download = server_->download(last_id_);
      ASSERT_EQ(second_download.status, 200) << second_download.body;
    }
    EXPECT_NE(second_log.find("BUILT-B"), std::string::npos) << second_log;
    EXPECT_EQ(cache_entries().size(), before.size() + 2);
    EXPECT_EQ(artifact_of(second_download, "release/app"), "B\n");
    for (const std::string& binary : pair.first_only) {
      // Neither in its target directory nor in its download.
      EXPECT_EQ(second_log.find(binary), std::string::npos) << second_log;
      EXPECT_EQ(artifact_of(second_download, "release/" + binary), "");
    }
  }
}

TEST_F(SandboxTest, StateDirectoryIsPrivate) {
  const fs::path state = state_;
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

}  // namespace
}  // namespace brax::server::testing
