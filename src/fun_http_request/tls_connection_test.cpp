// The TLS client against an independent peer: "openssl s_server" with
// certificates from the test PKI.
#include "fun_http_request/tls_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/certificates.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax {
namespace {

using testing::ServerCertificate;

// One s_server setup: the name goes into the failure trace, and the options are appended after the
// fixed arguments in start_peer.
struct Peer {
  const char* name;
  ServerCertificate certificate;
  std::vector<std::string> options;
};

// Starts s_server on an ephemeral loopback port and points the client at it.
// Its own empty configuration keeps Debian's system-wide minimum protocol
// out, so it can be told to speak TLS 1.1.
std::unique_ptr<testing::BackgroundProcess> start_peer(
    const Peer& peer, const testing::TempDir& directory) {
  const auto& pki = testing::TestPki::instance();
  pki.write_server_files(peer.certificate, directory.path(), "server");
  testing::write_file(directory / "openssl.cnf", "");
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. With -www, s_server
  // answers a GET with an HTTP status page, which gives the client something to read back.
  std::vector<std::string> argv = {"openssl",
                                   "s_server",
                                   "-accept",
                                   "127.0.0.1:0",
                                   "-www",
                                   "-cert",
                                   (directory / "server.crt").string(),
                                   "-key",
                                   (directory / "server.key").string()};
  argv.insert(argv.end(), peer.options.begin(), peer.options.end());
  auto process = std::make_unique<testing::BackgroundProcess>(
      argv, std::map<std::string, std::string>{
                {"OPENSSL_CONF", (directory / "openssl.cnf").string()}});
  std::string line = process->wait_for_line("ACCEPT");
  // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function with
  // a result. The environment stays unchanged on this path.
  if (line.empty()) {
    ADD_FAILURE() << "s_server did not start: " << process->output();
    return process;
  }
  ::setenv("BRAX_SERVER_HOST", "localhost", 1);
  ::setenv("BRAX_SERVER_PORT", line.substr(line.rfind(':') + 1).c_str(), 1);
  ::setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
  return process;
}

TEST(TlsConnectionTest, CompletesHandshakesFromTls12Up) {
  if (!testing::have_program("openssl")) GTEST_SKIP() << "no openssl tool";
  const Peer peers[] = {
      {"TLS 1.3", ServerCertificate::kGood, {"-tls1_3"}},
      {"TLS 1.2", ServerCertificate::kGood, {"-tls1_2"}},
  };
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.name);
    // Declared before the process, so it is destroyed after it and the certificate files outlive
    // the server.
    testing::TempDir directory;
    auto process = start_peer(peer, directory);
    TlsStream stream = connect_to_server();
    stream.write_all(as_bytes("GET / HTTP/1.0\r\n\r\n"), "send failed");
    std::uint8_t first[4];
    // Four bytes are enough to recognise the status line, which starts with "HTTP".
    ASSERT_EQ(stream.read(first), 4u);
    EXPECT_EQ(as_text(first), "HTTP");
  }
}

TEST(TlsConnectionDeathTest, RefusesOldProtocolsAndWrongNames) {
  if (!testing::have_program("openssl")) GTEST_SKIP() << "no openssl tool";
  struct Case {
    Peer peer;
    const char* message;
  };
  // OpenSSL 3 permits TLS 1.1 only at security level 0, hence the cipher option. The pattern
  // accepts either wording of the version error. In the second case the client asks for
  // "localhost", which the certificate does not name.
  const Case cases[] = {
      {{"TLS 1.1 only",
        ServerCertificate::kGood,
        {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}},
       "TLS handshake failed: .*(protocol version|unsupported protocol)"},
      {{"other host name", ServerCertificate::kOtherHost, {}},
       "TLS handshake failed: .*certificate verification: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer.name);
    testing::TempDir directory;
    auto process = start_peer(c.peer, directory);
    // The connection runs in a child process, which inherits the variables start_peer set, so the
    // fatal stop does not end the test itself.
    EXPECT_DEATH(connect_to_server(), c.message);
  }
}

}  // namespace
}  // namespace brax
