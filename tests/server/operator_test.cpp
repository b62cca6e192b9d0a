// What an operator controls: who may use the operator's routes (a
// certificate or the control socket, never an address), cancelling a job
// (from the page's route and from the jobs command), revoking a client's
// certificates while the server runs, and readiness while the state
// directory cannot be written.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "server/tls/certificates.h"
#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

ClientCredentials issue(const std::filesystem::path& state,
                        const std::string& name, bool operator_role) {
  const ClientFiles files = issue_client_certificate(
      state / "tls", state / "clients", name, operator_role);
  return {files.client_certificate, files.client_key};
}

// Copies a client's current files away, so a later issue of the same name
// leaves them as an old certificate.
ClientCredentials keep_copy(const ClientCredentials& files,
                            const std::filesystem::path& where) {
  const ClientCredentials copy{where / "old.pem", where / "old-key.pem"};
  std::filesystem::copy_file(files.certificate, copy.certificate);
  std::filesystem::copy_file(files.key, copy.key);
  return copy;
}

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    write_file(project_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
  }

  // A server with client authentication whose CA made alice (a client)
  // and olga (an operator).
  std::unique_ptr<ServerFixture> start(const std::string& build) {
    ServerOptions options;
    options.build_command = shell(build);
    options.workers = 1;
    return std::make_unique<ServerFixture>(
        options,
        [this](const std::filesystem::path& state, ServerOptions& settings) {
          alice_ = issue(state, "alice", false);
          olga_ = issue(state, "olga", true);
          settings.client_ca = state / "tls/client-ca.pem";
        });
  }

  TempDir project_;
  ClientCredentials alice_;
  ClientCredentials olga_;
};

TEST_F(OperatorTest, OnlyOperatorsUseTheOperatorsRoutes) {
  std::unique_ptr<ServerFixture> server = start("sleep 30");
  server->present(alice_);
  const std::string id =
      server->compile(project_.path()).fields.value("id", "");
  ASSERT_EQ(id.size(), 32u);
  const std::string body = "{\"id\":\"" + id + "\"}";

  struct Case {
    const char* method;
    const char* path;
    int for_client;    // alice, from loopback
    int for_operator;  // olga
  };
  const Case kCases[] = {
      {"GET", "/", 403, 200},
      {"GET", "/ops/page.js", 403, 200},
      {"GET", "/ops/jobs", 403, 200},
      {"GET", "/ops/list", 403, 200},
      {"POST", "/ops/log", 403, 200},
      {"GET", "/metrics", 403, 200},  // loopback is no credential
      {"GET", "/livez", 200, 200},
      {"GET", "/readyz", 200, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    for (const auto& [who, wanted] :
         {std::pair{alice_, c.for_client}, std::pair{olga_, c.for_operator}}) {
      server->present(who);
      const Exchange reply =
          std::string(c.method) == "GET"
              ? server->get(c.path)
              : server->post_as(c.path, body, "application/json");
      EXPECT_EQ(reply.status, wanted) << reply.body;
    }
  }
  // The operator sees alice's job; a form post from another page is not
  // taken; alice cannot cancel.
  server->present(olga_);
  EXPECT_NE(server->get("/ops/jobs").body.find(id), std::string::npos);
  EXPECT_EQ(server->post_as("/ops/cancel", body, "text/plain").status, 415);
  server->present(alice_);
  EXPECT_EQ(server->post_as("/ops/cancel", body, "application/json").status,
            403);
  EXPECT_EQ(server->status(id).fields.value("status", ""), "running");
}

TEST_F(OperatorTest, CancelledJobsEndWithTheOperatorsLine) {
  // One worker: the first job runs, the second waits.
  std::unique_ptr<ServerFixture> server = start("echo started; sleep 60");
  server->present(alice_);
  const std::string running =
      server->compile(project_.path()).fields.value("id", "");
  ASSERT_EQ(server->wait_for(running, "running").fields.value("status", ""),
            "running");
  const std::string queued =
      server->compile(project_.path()).fields.value("id", "");

  // The running one from the page's route, the queued one with the command.
  server->present(olga_);
  const Exchange cancelled = server->post_as(
      "/ops/cancel", "{\"id\":\"" + running + "\"}", "application/json");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  const auto command =
      run_process({BRAX_SERVER_PATH, "cancel", queued, "--state-dir",
                   server->state_directory().string()});
  EXPECT_EQ(command.exit_status, 0) << command.out << command.err;
  const auto listed = run_process({BRAX_SERVER_PATH, "jobs", "--state-dir",
                                   server->state_directory().string()});
  EXPECT_NE(listed.out.find(queued), std::string::npos) << listed.out;

  // One line says so, and nothing after it says the build failed.
  server->present(alice_);
  for (const std::string& id : {running, queued}) {
    SCOPED_TRACE(id);
    const Exchange ended = server->wait_for(id, "error");
    EXPECT_EQ(ended.fields.value("status", ""), "error");
    const std::string log = log_of(ended);
    const std::size_t line =
        log.find("[brax_server] cancelled by the operator\n");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("cancelled", line + 20), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
  }
  // "cancelled" wherever an operator looks.
  const auto listed_after =
      run_process({BRAX_SERVER_PATH, "jobs", "--state-dir",
                   server->state_directory().string()});
  for (const std::string& id : {running, queued})
    EXPECT_NE(listed_after.out.find(id + "  cancelled "), std::string::npos)
        << listed_after.out;
  server->present(olga_);
  const Exchange metrics = server->get("/metrics");
  for (const char* sample :
       {"brax_builds_total{target=\"host\",result=\"cancelled\"} 2\n",
        "brax_jobs{state=\"cancelled\"} 2\n",
        "brax_builds_total{target=\"host\",result=\"failed\"} 0\n"})
    EXPECT_NE(metrics.body.find(sample), std::string::npos) << metrics.body;
  const nlohmann::json recent =
      nlohmann::json::parse(server->get("/ops/jobs").body)["recent"];
  ASSERT_EQ(recent.size(), 2u) << recent;
  for (const nlohmann::json& build : recent) {
    EXPECT_EQ(build["result"], "cancelled") << build;
    EXPECT_EQ(build["reason"], "cancelled by the operator") << build;
  }
}

TEST_F(OperatorTest, ARevokedClientIsRefusedWhileOthersGoOn) {
  TempDir kept;
  ClientCredentials old_alice;
  ClientCredentials bob;
  ServerOptions options;
  options.build_command = shell("true");
  ServerFixture server(options, [&](const std::filesystem::path& state,
                                    ServerOptions& settings) {
    old_alice = keep_copy(issue(state, "alice", false), kept.path());
    alice_ = issue(state, "alice", false);  // her new laptop
    bob = issue(state, "bob", false);
    settings.client_ca = state / "tls/client-ca.pem";
  });
  for (const ClientCredentials& who : {old_alice, alice_, bob}) {
    server.present(who);
    EXPECT_EQ(server.get("/livez").status, 200);
  }

  const auto revoked =
      run_process({BRAX_SERVER_PATH, "revoke-client-cert", "alice",
                   "--state-dir", server.state_directory().string()});
  ASSERT_EQ(revoked.exit_status, 0) << revoked.out << revoked.err;
  EXPECT_NE(revoked.out.find("Revoked 2 certificates of alice"),
            std::string::npos)
      << revoked.out;

  struct Case {
    const char* who;
    const ClientCredentials* credentials;
    int status;  // 0: the handshake fails
  };
  const Case kCases[] = {
      {"alice's old certificate", &old_alice, 0},
      {"alice's new certificate", &alice_, 0},
      {"bob", &bob, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.who);
    server.present(*c.credentials);
    EXPECT_EQ(server.compile(project_.path(), true).status, c.status);
  }
  // Alice, issued a certificate after the revocation, is back.
  server.present(issue(server.state_directory(), "alice", false));
  EXPECT_EQ(server.compile(project_.path()).status, 200);
}

// Package names are the clients' choice. Each hostile one reaches the job
// database as sent, and `brax_server jobs` shows it escaped: nothing reaches
// the operator's terminal as a control sequence, and no row is forged.
TEST_F(OperatorTest, HostileNamesReachTheJobsListEscaped) {
  const std::string forged_id(32, 'f');
  struct Case {
    const char* name;
    std::string package;
    std::string hex;    // a part of the raw name, as SQLite's hex() gives it
    std::string shown;  // a part of the jobs line
  };
  const Case kCases[] = {
      {"clipboard and clear screen", "a\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J",
       "1B5D35323B", "a\\x1B]52;c;cm0gLXJmIH4=\\x07\\x1B[2J"},
      {"a forged row", "b\n" + forged_id + "  finished  1s  olga", "0A666666",
       "b\\x0A" + forged_id + "  finished"},
      {"right-to-left override", "c\xE2\x80\xAEsr.exe", "E280AE",
       "c\\xE2\\x80\\xAEsr.exe"},
  };
  std::unique_ptr<ServerFixture> server = start("sleep 60");
  server->present(alice_);
  // The name comes from the upload's manifest (a TOML basic string takes
  // JSON's escapes).
  for (const Case& c : kCases) {
    TempDir named;
    write_file(named / "Cargo.toml",
               "[package]\nname = " + nlohmann::json(c.package).dump() + "\n");
    EXPECT_EQ(server->compile(named.path()).status, 200) << c.name;
  }
  const auto stored =
      run_process({"python3", "-c",
                   "import sqlite3, sys\n"
                   "for (name,) in sqlite3.connect(sys.argv[1]).execute("
                   "'SELECT hex(package) FROM jobs'):\n"
                   "    print(name)\n",
                   (server->state_directory() / "jobs.db").string()});
  const auto listed = run_process({BRAX_SERVER_PATH, "jobs", "--state-dir",
                                   server->state_directory().string()});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(stored.out.find(c.hex), std::string::npos) << stored.out;
    EXPECT_NE(listed.out.find(c.shown), std::string::npos) << listed.out;
  }
  for (const char* raw : {"\x1b", "\x07", "\xE2\x80\xAE"})
    EXPECT_EQ(listed.out.find(raw), std::string::npos) << listed.out;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4)
      << listed.out;
  EXPECT_EQ(listed.out.find("\n" + forged_id), std::string::npos);

  // Someone who may not read the state directory is told so.
  const auto denied =
      run_process({"setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", BRAX_SERVER_PATH, "jobs", "--state-dir",
                   server->state_directory().string()});
  EXPECT_EQ(denied.exit_status, 1);
  EXPECT_NE(denied.err.find("Permission denied"), std::string::npos)
      << denied.err;
  EXPECT_EQ(denied.err.find("no job database"), std::string::npos);
}

// A read-only bind mount of the state directory over itself: new files
// cannot be made there, while the files the server holds open stay
// writable, as when a disk turns read-only under a running server.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::filesystem::path& directory)
      : directory_(directory) {
    mounted_ = ::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND,
                       nullptr) == 0;
    EXPECT_TRUE(mounted_) << "bind mount: " << std::strerror(errno);
    if (mounted_) {
      EXPECT_EQ(::mount(nullptr, directory.c_str(), nullptr,
                        MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                0)
          << std::strerror(errno);
    }
  }
  ~ReadOnlyMount() { lift(); }
  void lift() {
    if (mounted_) {
      EXPECT_EQ(::umount(directory_.c_str()), 0);
    }
    mounted_ = false;
  }

 private:
  std::filesystem::path directory_;
  bool mounted_ = false;
};

// Polls /readyz until it answers `wanted`, for at most `limit`.
Exchange ready_within(const ServiceClient& server, int wanted,
                      std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Exchange reply;
  do {
    reply = server.get("/readyz");
    if (reply.status == wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return reply;
}

TEST(ReadinessTest, AnUnwritableStateDirectoryTurnsItUnreadyUntilItHeals) {
  ServerOptions options;
  options.build_command = shell("true");
  ServerFixture server(options);
  EXPECT_EQ(server.get("/readyz").status, 200);
  {
    ReadOnlyMount read_only(server.state_directory());
    // Checked every 2 s; 5 s is the promise.
    const Exchange failing = ready_within(server, 503, std::chrono::seconds(5));
    EXPECT_EQ(failing.status, 503);
    EXPECT_NE(failing.body.find("state directory: cannot create a file"),
              std::string::npos)
        << failing.body;
    EXPECT_EQ(server.get("/livez").status, 200);
  }
  const Exchange healed = ready_within(server, 200, std::chrono::seconds(5));
  EXPECT_EQ(healed.status, 200) << healed.body;
  EXPECT_NE(healed.body.find("state directory: ok"), std::string::npos);
}

// A toolchain directory holding `programs` (name, shell script), where the
// build user may run them, as a real toolchain's directory.
void write_toolchain(
    const TempDir& toolchain,
    const std::vector<std::pair<std::string, std::string>>& programs) {
  std::filesystem::permissions(toolchain.path(), std::filesystem::perms(0755));
  for (const auto& [name, script] : programs) {
    write_file(toolchain / name, "#!/bin/sh\n" + script);
    std::filesystem::permissions(toolchain / name,
                                 std::filesystem::perms(0755));
  }
}

// A server whose start-up build fails refuses to start, with status 1 (a
// refusal, not a crash) and the real cause: each case's toolchain or limit
// makes a different one.
TEST(StartupCheckTest, AServerThatCannotBuildRefusesToStartNamingWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> programs;  // "": Debian's
    std::vector<std::string> options;
    std::vector<std::string> said;
  };
  const Case kCases[] = {
      {"a rustup proxy without a default toolchain",
       {{"cargo",
         "echo \"error: rustup could not choose a version of cargo to run\" "
         ">&2\nexit 1\n"}},
       {},
       {"cargo or rustc does not run", "rustup could not choose",
        "install Debian's cargo-web"}},
      {"a rustc without the target's standard library",
       {{"cargo", "echo cargo 1.85.0\n"},
        {"rustc",
         "if [ \"$1\" = --version ]; then echo rustc 1.85.0; exit 0; fi\n"
         "echo \"error[E0463]: can't find crate for \\`std\\`\" >&2\nexit "
         "1\n"}},
       {},
       {"rustc cannot compile an empty library", "E0463",
        "the compiler's own error"}},
      {"builds of 4 MiB",
       {},
       {"--build-memory", "4M"},
       {"out of memory under the builds' limit of 4 MiB (--build-memory)",
        "raise --build-memory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    TempDir toolchain;
    write_toolchain(toolchain, c.programs);
    const std::string cargo = c.programs.empty()
                                  ? std::string("/usr/bin/cargo")
                                  : (toolchain / "cargo").string();
    std::vector<std::string> argv = {BRAX_SERVER_PATH,
                                     "--port",
                                     "0",
                                     "--state-dir",
                                     state.path().string(),
                                     "--cargo",
                                     cargo,
                                     "--registry",
                                     ""};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto started = run_process(argv);
    EXPECT_TRUE(started.exited) << started.err;
    EXPECT_EQ(started.exit_status, 1);
    EXPECT_NE(started.err.find(cargo), std::string::npos) << started.err;
    for (const std::string& part : c.said)
      EXPECT_NE(started.err.find(part), std::string::npos) << part << "\n"
                                                           << started.err;
    EXPECT_EQ(started.out.find("listening on"), std::string::npos);
  }
}

// An unprivileged local user of the server's host (nobody), with the tools
// anyone has: curl and brax_server itself.
std::vector<std::string> as_nobody(std::vector<std::string> argv,
                                   const char* group = "nogroup") {
  argv.insert(argv.begin(),
              {"setpriv", "--reuid=nobody", std::string("--regid=") + group,
               "--clear-groups"});
  return argv;
}

// Leaves one artifact, after a while when the project holds "slow".
const char kArtifactBuild[] =
    "if test -e slow; then sleep 60; fi; mkdir -p target/release && "
    "printf '#!/bin/sh\\n' > target/release/app && chmod 755 "
    "target/release/app";

// A server without client authentication, its control socket where any
// local user could reach the file, and a slow job of its client running.
class LocalOperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::permissions(reachable_.path(),
                                 std::filesystem::perms(0755));
    write_file(slow_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(slow_ / "slow", "");
    write_file(quick_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
  }

  std::unique_ptr<ServerFixture> start(const std::string& operator_group) {
    ServerOptions options;
    options.build_command = shell(kArtifactBuild);
    options.control_socket = socket();
    options.operator_group = operator_group;
    auto server = std::make_unique<ServerFixture>(options);
    victim_ = server->compile(slow_.path()).fields.value("id", "");
    EXPECT_EQ(server->wait_for(victim_, "running").fields.value("status", ""),
              "running");
    return server;
  }

  std::filesystem::path socket() const { return reachable_ / "control.sock"; }

  // The client's ordinary build still succeeds, with its own binary, and
  // the slow job was not touched.
  void expect_unharmed(const ServerFixture& server) {
    const std::string id = server.compile(quick_.path()).fields.value("id", "");
    ASSERT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
              "finished");
    EXPECT_EQ(artifact_of(server.download(id), "release/app"), "#!/bin/sh\n");
    EXPECT_EQ(server.status(victim_).fields.value("status", ""), "running");
  }

  TempDir reachable_;
  TempDir slow_;
  TempDir quick_;
  std::string victim_;
};

TEST_F(LocalOperatorTest, NobodyIsNoOperatorOfAnAnonymousServer) {
  std::unique_ptr<ServerFixture> server = start("");
  const std::string https =
      "https://localhost:" + std::to_string(server->port());
  const std::string victim_body = "{\"id\":\"" + victim_ + "\"}";
  struct Case {
    const char* attack;
    std::vector<std::string> argv;
    // What shows the attempt reached the server or its socket, and what
    // it got.
    const char* marker;
  };
  const auto curl = [](std::vector<std::string> words) {
    words.insert(words.begin(),
                 {"curl", "-sS", "-k", "-w", "\nstatus %{http_code}\n"});
    return as_nobody(std::move(words));
  };
  const auto post = [&](const std::string& url) {
    return curl(
        {"-H", "Content-Type: application/json", "--data", victim_body, url});
  };
  const std::vector<Case> kCases = {
      {"the page over TCP", curl({https + "/"}), "status 403"},
      {"the overview over TCP", curl({https + "/ops/jobs"}), "status 403"},
      {"the list over TCP", curl({https + "/ops/list"}), "status 403"},
      {"the scrape over TCP", curl({https + "/metrics"}), "status 403"},
      {"a log over TCP", post(https + "/ops/log"), "status 403"},
      {"a cancel over TCP", post(https + "/ops/cancel"), "status 403"},
      {"the list over the socket",
       curl({"--unix-socket", socket().string(), "http://localhost/ops/list"}),
       "curl: (7)"},  // cannot connect
      {"the jobs command",
       as_nobody(
           {BRAX_SERVER_PATH, "jobs", "--control-socket", socket().string()}),
       "Permission denied"},
      {"the cancel command",
       as_nobody({BRAX_SERVER_PATH, "cancel", victim_, "--control-socket",
                  socket().string()}),
       "Permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attack);
    const auto ran = run_process(c.argv);
    EXPECT_NE((ran.out + ran.err).find(c.marker), std::string::npos)
        << ran.out << ran.err;
    EXPECT_EQ(ran.out.find(victim_), std::string::npos) << ran.out;
  }

  // A socket file whose mode someone loosened: the kernel's word on the
  // peer still turns nobody away.
  std::filesystem::permissions(socket(), std::filesystem::perms(0666));
  const auto listed = run_process(as_nobody(
      {BRAX_SERVER_PATH, "jobs", "--control-socket", socket().string()}));
  EXPECT_EQ(listed.exit_status, 1);
  EXPECT_NE(listed.err.find("closed the connection unanswered"),
            std::string::npos)
      << listed.out << listed.err;
  EXPECT_EQ(listed.out.find(victim_), std::string::npos) << listed.out;

  expect_unharmed(*server);
  // Root is the server's operator: it lists and cancels.
  const auto own = run_process(
      {BRAX_SERVER_PATH, "jobs", "--control-socket", socket().string()});
  EXPECT_NE(own.out.find(victim_), std::string::npos) << own.out << own.err;
}

TEST_F(LocalOperatorTest, MembersOfTheOperatorsGroupOperateOthersDoNot) {
  std::unique_ptr<ServerFixture> server = start("nogroup");
  EXPECT_EQ(std::filesystem::status(socket()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0660));
  // nobody in a group of its own: the file's mode already refuses.
  const auto outsider = run_process(as_nobody(
      {BRAX_SERVER_PATH, "jobs", "--control-socket", socket().string()},
      "daemon"));
  EXPECT_EQ(outsider.exit_status, 1);
  EXPECT_NE(outsider.err.find("Permission denied"), std::string::npos)
      << outsider.err;
  EXPECT_EQ(outsider.out.find(victim_), std::string::npos);
  expect_unharmed(*server);

  // nobody as a member of nogroup, the operators' group.
  const auto listed = run_process(as_nobody(
      {BRAX_SERVER_PATH, "jobs", "--control-socket", socket().string()}));
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find(victim_), std::string::npos) << listed.out;
  const auto page =
      run_process(as_nobody({"curl", "-sS", "--unix-socket", socket().string(),
                             "http://localhost/"}));
  EXPECT_NE(page.out.find("<html"), std::string::npos) << page.err;
  const auto cancelled =
      run_process(as_nobody({BRAX_SERVER_PATH, "cancel", victim_,
                             "--control-socket", socket().string()}));
  EXPECT_EQ(cancelled.exit_status, 0) << cancelled.out << cancelled.err;
  const Exchange ended = server->wait_for(victim_, "error");
  EXPECT_NE(log_of(ended).find("cancelled by the operator"), std::string::npos)
      << log_of(ended);
}

}  // namespace
}  // namespace brax::server::testing
