// Client authentication: with --client-ca only clients whose certificate the
// CA signed (and that is in date) get through the handshake; one without a
// certificate gets only the health probes (403 for the rest); each job
// answers only the client that submitted it.
#include <gtest/gtest.h>

#include <csignal>

#include "server/tls/certificates.h"
#include "support/certificates.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

using brax::testing::ClientCertificate;
using brax::testing::TestPki;

// These tests run a real server through ServerFixture and switch the client's identity between
// requests with present(), so one server sees several clients in turn. The first two tests take
// ready-made certificates from the shared TestPki, through credentials() and authenticating(). The
// last two issue certificates into a temporary state directory, by function call or by running the
// server's command, and check the resulting files with openssl. An outcome is read from the HTTP
// status, where 0 stands for a handshake that failed before any reply.
ClientCredentials credentials(ClientCertificate which) {
  const TestPki& pki = TestPki::instance();
  return {pki.client_certificate_file(which), pki.client_key_file(which)};
}

// Setting client_ca is what makes the server ask for client certificates; `build` is shell text
// that stands in for the real build.
ServerOptions authenticating(const std::string& build) {
  ServerOptions options;
  options.build_command = shell(build);
  options.client_ca = TestPki::instance().client_ca_file();
  return options;
}

// GoogleTest constructs the fixture anew for each test, so no test sees another's project
// directory.
class MutualTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A refused handshake may close the socket while the request is still
    // being written: that write must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    write_file(project_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
  }
  TempDir project_;
};

TEST_F(MutualTlsTest, OnlyACertificateFromTheClientCaInDateGetsAnAnswer) {
  struct Case {
    const char* name;
    std::optional<ClientCertificate> certificate;
    int status;  // 0: the handshake fails
  };
  const Case kCases[] = {
      {"no certificate", std::nullopt, 403},
      {"another CA", ClientCertificate::kOtherCa, 0},
      {"expired", ClientCertificate::kExpired, 0},
      {"good", ClientCertificate::kAlice, 200},
  };
  ServerFixture server(authenticating("true"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The explicit std::optional gives both arms of the conditional a common type; a bare
    // ClientCredentials beside std::nullopt would not compile.
    server.present(c.certificate ? std::optional(credentials(*c.certificate))
                                 : std::nullopt);
    const Exchange reply = server.compile(project_.path(), true);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  // A refused handshake leaves the server serving.
  server.present(credentials(ClientCertificate::kBob));
  EXPECT_EQ(server.compile(project_.path()).status, 200);
}

TEST_F(MutualTlsTest, AJobAnswersOnlyTheClientThatSubmittedIt) {
  // The doubled backslash leaves \n for the shell's printf, which turns it into one newline, so
  // the artifact is the ten bytes compared at the end.
  ServerFixture server(
      authenticating("mkdir -p target/release && printf '#!/bin/sh\\n' > "
                     "target/release/app && "
                     "chmod 755 target/release/app"));
  server.present(credentials(ClientCertificate::kAlice));
  const std::string id = server.compile(project_.path()).fields.value("id", "");
  // Fatal on purpose: had the job not finished, a 404 on the download below could mean a missing
  // artifact, not a refused client.
  ASSERT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
            "finished");

  // To Bob the job is unknown, exactly as an id nobody made.
  server.present(credentials(ClientCertificate::kBob));
  // As long as a real id, so that its 404 cannot come from a malformed id.
  const std::string nobody(32, '0');
  for (const std::string& asked : {id, nobody}) {
    SCOPED_TRACE(asked);
    const Exchange polled = server.status(asked);
    EXPECT_EQ(polled.status, 404);
    EXPECT_EQ(polled.fields.value("status", ""), "error");
    const Exchange taken = server.download(asked);
    EXPECT_EQ(taken.status, 404);
    // Equal bodies matter as much as equal statuses: a different text would tell Bob that the job
    // exists.
    EXPECT_EQ(taken.body, server.download(nobody).body);
  }

  // The same id works for its owner, which shows that the 404s above depended on who asked.
  server.present(credentials(ClientCertificate::kAlice));
  const Exchange download = server.download(id);
  EXPECT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(artifact_of(download, "release/app"), "#!/bin/sh\n");
}

TEST(IssueClientCertTest, IssuedCertificatesPassTheServerAndStayApart) {
  TempDir state;
  const ClientFiles carol =
      issue_client_certificate(state / "tls", state / "clients", "carol");
  // The same directories as for carol, so the second call has to reuse the client CA that the
  // first one made.
  const ClientFiles dave =
      issue_client_certificate(state / "tls", state / "clients", "dave");
  EXPECT_EQ(carol.ca_certificate, dave.ca_certificate);
  // The mask drops the set-user-ID, set-group-ID and sticky bits; what remains must be 0600, as
  // the file holds a private key.
  EXPECT_EQ(
      std::filesystem::status(carol.client_key).permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // With -purpose sslclient, openssl checks that the certificate may be used for client
  // authentication, besides checking its chain.
  const auto verified = run_process(
      {"openssl", "verify", "-purpose", "sslclient", "-CAfile",
       carol.ca_certificate.string(), carol.client_certificate.string()});
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  // Not a server CA: the server's own CA file is elsewhere and differs.
  EXPECT_NE(carol.ca_certificate, state / "tls/ca.pem");
  // A client's name becomes part of file names such as clients/olga.p12, so one with a path in it
  // could lead out of the directory.
  EXPECT_FALSE(is_client_name("../x"));
  EXPECT_FALSE(is_client_name(""));
  EXPECT_TRUE(is_client_name("ci-runner_2.example"));

  ServerOptions options;
  options.build_command = shell("true");
  options.client_ca = carol.ca_certificate;
  ServerFixture server(options);
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  server.present(ClientCredentials{carol.client_certificate, carol.client_key});
  const std::string id = server.compile(project.path()).fields.value("id", "");
  // No wait is needed: a known job answers 200 whatever its state.
  EXPECT_EQ(server.status(id).status, 200);
  server.present(ClientCredentials{dave.client_certificate, dave.client_key});
  // A 404, not a 0, also proves that dave's certificate passed the handshake against the CA file
  // returned for carol.
  EXPECT_EQ(server.status(id).status, 404);
}

TEST(IssueClientCertTest, AnOperatorAlsoGetsAPkcs12FileForTheBrowser) {
  TempDir state;
  const auto issued =
      run_process({BRAX_SERVER_PATH, "issue-client-cert", "olga", "--operator",
                   "--state-dir", state.path().string()});
  ASSERT_EQ(issued.exit_status, 0) << issued.out << issued.err;
  const std::filesystem::path bundle = state / "clients/olga.p12";
  const std::size_t at = issued.out.find("password ");
  // Must stop the test here: npos + 9 wraps round to 8, and substr would take unrelated text as
  // the password.
  ASSERT_NE(at, std::string::npos) << issued.out;
  // "password " is 9 characters long, so the 24-character password starts at at + 9.
  const std::string password = issued.out.substr(at + 9, 24);
  EXPECT_NE(issued.out.find(bundle.string()), std::string::npos) << issued.out;
  EXPECT_EQ(std::filesystem::status(bundle).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0600));
  struct Case {
    std::string password;
    bool opens;
  };
  const Case kCases[] = {{password, true}, {"wrong", false}, {"", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.password);
    // -nodes writes the key out unencrypted, so openssl does not ask for a passphrase to protect
    // it.
    const auto opened =
        run_process({"openssl", "pkcs12", "-in", bundle.string(), "-passin",
                     "pass:" + c.password, "-nodes"});
    EXPECT_EQ(opened.exit_status == 0, c.opens) << opened.err;
    if (!c.opens) continue;
    // The organizational unit marks the operator role; the match relies on the spacing with which
    // openssl prints a subject.
    EXPECT_NE(opened.out.find("CN = olga, OU = brax operators"),
              std::string::npos)
        << opened.out;
    EXPECT_NE(opened.out.find("PRIVATE KEY"), std::string::npos);
  }
  // A client's certificate comes without one.
  const auto client =
      run_process({BRAX_SERVER_PATH, "issue-client-cert", "carl", "--state-dir",
                   state.path().string()});
  EXPECT_EQ(client.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(state / "clients/carl.p12"));
}

}  // namespace
}  // namespace brax::server::testing
