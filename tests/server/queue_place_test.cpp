// A waiting job's log says where it stands in the queue, in the order the
// workers really take jobs (identities in turn), without naming anyone
// else, and says it again only when the figures move; the unchanged client
// prints those lines while it waits. Alice and Bob are client certificates
// of the test's CA.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/background_process.h"
#include "support/certificates.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

// The queue's lines of a job's log: the lines the server writes above them
// (the toolchain it chose) are not what this test follows.
std::string queue_lines(const Exchange& reply) {
  const std::string log = log_of(reply);
  std::string lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    if (line.starts_with("[brax_server] queued:")) lines += line;
    start = end;
  }
  return lines;
}

namespace fs = std::filesystem;
using brax::testing::ClientCertificate;
using brax::testing::TestPki;

ClientCredentials credentials(ClientCertificate who) {
  const TestPki& pki = TestPki::instance();
  return {pki.client_certificate_file(who), pki.client_key_file(who)};
}

// A project whose build waits (30 s at most) for the file `gate`, when
// given, then leaves an artifact.
struct Project {
  explicit Project(const fs::path& gate = {}) {
    write_file(dir / "Cargo.toml", "[package]\nname = \"demo\"\n");
    std::string script;
    if (!gate.empty())
      script = "i=0; while [ ! -f " + gate.string() +
               " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; ";
    write_file(dir / "build.sh",
               script +
                   "mkdir -p target/release; echo ok > target/release/app; "
                   "chmod 755 target/release/app");
  }
  TempDir dir;
};

std::string submit(const ServiceClient& client, const Project& project) {
  const Exchange reply = client.compile(project.dir.path());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.fields.value("id", "");
}

std::string place(const std::string& figures) {
  return "[brax_server] queued: " + figures + "\n";
}

TEST(QueuePlaceTest, AWaitingJobsLogFollowsItsPlaceInTheQueue) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir gates;
  ServerOptions options;
  options.client_ca = TestPki::instance().client_ca_file();
  options.build_command = shell("sh ./build.sh");
  // The builds wait for gates outside their jobs, which the sandbox hides.
  options.sandbox.mode = SandboxMode::kNone;
  options.workers = 1;
  ServerFixture server(options);
  ServiceClient alice(server.port(), server.ca_file());
  alice.present(credentials(ClientCertificate::kAlice));
  ServiceClient bob(server.port(), server.ca_file());
  bob.present(credentials(ClientCertificate::kBob));

  const Project first(gates / "first");
  const std::string running = submit(alice, first);
  ASSERT_EQ(alice.wait_for(running, "running").fields.value("status", ""),
            "running");
  const Project second(gates / "second");
  const std::string alices = submit(alice, second);
  const Project bobs_project(gates / "bob");
  const std::string bobs = submit(bob, bobs_project);

  // Alice's third job, through the client, waits behind both: Bob was never
  // served, so his job goes first although it came after her second.
  const Project third;
  const TestPki& pki = TestPki::instance();
  brax::testing::BackgroundProcess client(
      {"sh", "-c",
       "cd " + third.dir.path().string() + " && exec " +
           brax::testing::client_path().string()},
      {{"BRAX_SERVER_HOST", "localhost"},
       {"BRAX_SERVER_PORT", std::to_string(server.port())},
       {"SSL_CERT_FILE", server.ca_file().string()},
       {"BRAX_CLIENT_CERT",
        pki.client_certificate_file(ClientCertificate::kAlice).string()},
       {"BRAX_CLIENT_KEY",
        pki.client_key_file(ClientCertificate::kAlice).string()}});
  EXPECT_NE(client.wait_for_line("queued:").find(
                "queued: 2 jobs ahead of yours, 1 build running"),
            std::string::npos)
      << client.output();

  struct Case {
    const ServiceClient* owner;
    std::string id;
    std::string log;  // the whole log: counts only, no other identity
  };
  const Case kBefore[] = {
      {&bob, bobs, place("0 jobs ahead of yours, 1 build running")},
      {&alice, alices, place("1 job ahead of yours, 1 build running")},
  };
  for (const Case& c : kBefore) {
    SCOPED_TRACE(c.log);
    // Polled again and again, the log says it once.
    for (int poll = 0; poll < 3; ++poll)
      EXPECT_EQ(queue_lines(c.owner->status(c.id)), c.log);
  }

  // The first build ends: Bob's runs, and Alice's jobs move up.
  write_file(gates / "first", "");
  ASSERT_EQ(bob.wait_for(bobs, "running").fields.value("status", ""),
            "running");
  EXPECT_EQ(queue_lines(alice.status(alices)),
            place("1 job ahead of yours, 1 build running") +
                place("0 jobs ahead of yours, 1 build running"));
  EXPECT_NE(client.wait_for_line("1 job ahead of yours")
                .find("queued: 1 job ahead of yours, 1 build running"),
            std::string::npos)
      << client.output();

  write_file(gates / "bob", "");
  write_file(gates / "second", "");
  EXPECT_NE(client.wait_for_line("Step 6: Finished").find("Finished"),
            std::string::npos)
      << client.output();
  EXPECT_EQ(client.output().find("bob"), std::string::npos);
}

}  // namespace
}  // namespace brax::server::testing
