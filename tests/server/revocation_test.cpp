// Revocation that holds: a revoked certificate loses the connection it
// already has at its next request, and a CRL that goes missing or breaks
// keeps the last good one in force while the server runs and stops it from
// starting. Each case ends with another client's ordinary build.
#include <gtest/gtest.h>

#include <csignal>

#include "server/tls/certificates.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

// Leaves one artifact.
const char kBuild[] =
    "mkdir -p target/release && printf '#!/bin/sh\\n' > target/release/app "
    "&& chmod 755 target/release/app";

ClientCredentials issue(const std::filesystem::path& state,
                        const std::string& name) {
  const ClientFiles files =
      issue_client_certificate(state / "tls", state / "clients", name);
  return {files.client_certificate, files.client_key};
}

class RevocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    write_file(project_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
    alice_ = issue(state_.path(), "alice");
    bob_ = issue(state_.path(), "bob");
  }

  std::vector<std::string> flags() const {
    return {"--client-ca", (state_ / "tls/client-ca.pem").string(),
            "--build-shell", kBuild};
  }
  std::unique_ptr<ServerProcess> start() {
    return std::make_unique<ServerProcess>(state_.path(), flags(), true);
  }

  void revoke_alice(ServerProcess& server) {
    const auto revoked =
        run_process({BRAX_SERVER_PATH, "revoke-client-cert", "alice",
                     "--state-dir", state_.path().string()});
    ASSERT_EQ(revoked.exit_status, 0) << revoked.out << revoked.err;
    // The server applies it at its next handshake or request.
    server.present(bob_);
    EXPECT_EQ(server.get("/livez").status, 200);
    EXPECT_NE(server.wait_for_line("applied: "), "");
  }

  // Alice cannot connect; bob builds and gets his own binary.
  void expect_alice_out_bob_in(ServerProcess& server) {
    server.present(alice_);
    EXPECT_EQ(server.compile(project_.path(), true).status, 0);
    server.present(bob_);
    const std::string id =
        server.compile(project_.path()).fields.value("id", "");
    ASSERT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
              "finished");
    EXPECT_EQ(artifact_of(server.download(id), "release/app"), "#!/bin/sh\n");
  }

  std::filesystem::path crl() const { return client_crl_path(state_.path()); }

  TempDir state_;
  TempDir project_;
  ClientCredentials alice_;
  ClientCredentials bob_;
};

TEST_F(RevocationTest, AKeptConnectionEndsAtItsNextRequestOnceRevoked) {
  std::unique_ptr<ServerProcess> server = start();
  KeptConnection alice(server->port(), server->ca_file(), alice_);
  const Exchange submitted =
      alice.post("/compile", compile_body(project_.path()));
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");

  revoke_alice(*server);
  const Exchange polled = alice.post("/status", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(polled.status, 403) << polled.body;
  EXPECT_NE(polled.body.find("revoked"), std::string::npos) << polled.body;
  // The request came on the connection of before: no handshake was made
  // for it, and the log names the identity.
  const std::string line = server->wait_for_line("POST /status: 403");
  EXPECT_NE(line.find("CN=alice"), std::string::npos) << line;
  EXPECT_NE(line.find("is revoked"), std::string::npos) << line;
  // A new connection fails in its handshake, logged the same way; the
  // probe needs no certificate.
  server->present(std::nullopt);
  EXPECT_EQ(server->get("/livez").status, 200);
  server->present(alice_);
  EXPECT_EQ(server->post("/status", "{\"id\":\"" + id + "\"}", true).status, 0);
  const std::string refused =
      server->wait_for_line(": the certificate of CN=alice");
  EXPECT_NE(refused, "");
  expect_alice_out_bob_in(*server);
}

TEST_F(RevocationTest, AMissingOrBrokenCrlKeepsTheLastGoodOneOrStopsTheStart) {
  struct Case {
    const char* damage;
    std::function<void(const std::filesystem::path&)> apply;
    const char* running_line;  // the server's warning once it sees it
    const char* start_refusal;
  };
  const Case kCases[] = {
      {"deleted",
       [](const std::filesystem::path& file) { std::filesystem::remove(file); },
       "is gone; the last good one stays in force",
       "is gone, but revocation was in force"},
      {"corrupted",
       [](const std::filesystem::path& file) {
         write_file(file, "-----BEGIN X509 CRL-----\nbroken\n");
       },
       "does not parse", "does not parse"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.damage);
    std::filesystem::remove_all(state_ / "tls/client-crl.pem");
    std::filesystem::remove_all(state_ / "tls/client-crl-in-force.pem");
    alice_ = issue(state_.path(), "alice");  // not revoked yet
    {
      std::unique_ptr<ServerProcess> server = start();
      revoke_alice(*server);
      c.apply(crl());
      server->present(bob_);
      EXPECT_EQ(server->get("/livez").status, 200);  // looks at the file
      const std::string warning = server->wait_for_line(c.running_line);
      EXPECT_NE(warning, "") << server->output_so_far();
      EXPECT_NE(warning.find("revoked certificate"), std::string::npos)
          << warning;
      expect_alice_out_bob_in(*server);
      server->kill_now();
    }
    // At start the same file stops the server, saying why.
    std::vector<std::string> argv = {
        "timeout", "60",          BRAX_SERVER_PATH,      "--port",
        "0",       "--state-dir", state_.path().string()};
    for (const std::string& flag : flags()) argv.push_back(flag);
    const auto refused = run_process(argv);
    EXPECT_FALSE(refused.exited && refused.exit_status == 0);
    EXPECT_EQ(refused.out.find("listening on"), std::string::npos);
    EXPECT_NE(refused.err.find("Failed to apply the client CRL"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(c.start_refusal), std::string::npos)
        << refused.err;
    // Put back, the CRL in force serves again.
    std::filesystem::copy_file(
        client_crl_in_force_path(state_.path()), crl(),
        std::filesystem::copy_options::overwrite_existing);
    std::unique_ptr<ServerProcess> server = start();
    expect_alice_out_bob_in(*server);
  }
}

}  // namespace
}  // namespace brax::server::testing
