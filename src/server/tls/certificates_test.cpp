// The generated CA and server certificate, checked with the openssl tool.
#include "server/tls/certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::read_file;
using brax::testing::run_process;
using brax::testing::TempDir;

// The mask keeps only the nine permission bits and drops the file type, so results compare
// directly with values such as 0600.
unsigned permissions(const std::filesystem::path& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// The tool's readable dump of the first certificate in the file, which the tests search for
// fragments.
std::string certificate_text(const std::filesystem::path& path) {
  return run_process(
             {"openssl", "x509", "-in", path.string(), "-noout", "-text"})
      .out;
}

// Checks the files from outside, with the openssl tool, so a mistake in the library calls that
// build them can't hide in the same calls used to check them.
TEST(CertificatesTest, MakesAVerifiableChainWithPrivateKeys) {
  TempDir state;
  // The listen host is an address and the extra name a DNS name, so both kinds pass through the
  // subjectAltName and the name constraints.
  const TlsFiles files = ensure_certificates(
      state / "tls", certificate_names("192.0.2.7", {"build.example"}));

  // Only the CA file is given as trusted, as for a real client. The sslserver purpose also tests
  // the key usage extensions.
  const auto verified = run_process(
      {"openssl", "verify", "-CAfile", files.ca_certificate.string(),
       "-purpose", "sslserver", files.server_certificate.string()});
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  // One built-in name and one extra name; each must match the leaf and lie within the CA's
  // permitted subtrees.
  for (const char* host : {"localhost", "build.example"}) {
    const auto checked = run_process(
        {"openssl", "verify", "-CAfile", files.ca_certificate.string(),
         "-verify_hostname", host, files.server_certificate.string()});
    EXPECT_EQ(checked.exit_status, 0) << host << checked.out << checked.err;
  }
  const std::string server = certificate_text(files.server_certificate);
  // The whole list is matched as one string, so order counts too. The tool prints ::1 in full as
  // 0:0:0:0:0:0:0:1.
  EXPECT_NE(server.find("DNS:localhost, IP Address:127.0.0.1, IP "
                        "Address:0:0:0:0:0:0:0:1, IP Address:192.0.2.7, "
                        "DNS:build.example"),
            std::string::npos)
      << server;
  const std::string ca = certificate_text(files.ca_certificate);
  EXPECT_NE(ca.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(ca.find("X509v3 Name Constraints: critical"), std::string::npos)
      << ca;
  for (const char* permitted : {"DNS:localhost", "IP:127.0.0.1/255.255.255.255",
                                "IP:192.0.2.7/", "DNS:build.example"})
    EXPECT_NE(ca.find(permitted), std::string::npos) << permitted << ca;
  EXPECT_EQ(permissions(files.server_key), 0600u);
  // Only the server's own key is on disk; the CA's was dropped after use.
  EXPECT_FALSE(std::filesystem::exists(state / "tls/ca-key.pem"));
  // Searches the contents of every file rather than known names, so a CA key stored under any
  // other name would also be found.
  std::vector<std::string> pem_files;
  for (const auto& entry : std::filesystem::directory_iterator(state / "tls"))
    if (read_file(entry.path()).find("PRIVATE KEY") != std::string::npos)
      pem_files.push_back(entry.path().filename().string());
  EXPECT_EQ(pem_files, std::vector<std::string>{"server-key.pem"});
}

// Compares file contents: every newly made certificate has a random serial and a fresh key, so
// equal bytes mean that nothing was remade.
TEST(CertificatesTest, ReusesWhatCoversTheNamesAndRenewsWhatDoesNot) {
  TempDir state;
  const TlsFiles first =
      ensure_certificates(state / "tls", certificate_names("127.0.0.1", {}));
  const std::string ca = read_file(first.ca_certificate);
  const std::string server = read_file(first.server_certificate);

  // The same names again, with the certificate far from expiry, must leave both files untouched.
  ensure_certificates(state / "tls", certificate_names("127.0.0.1", {}));
  EXPECT_EQ(read_file(first.ca_certificate), ca);
  EXPECT_EQ(read_file(first.server_certificate), server);

  // A new name needs a new certificate, and with the old CA's key gone, a
  // new CA constrained to the new names.
  ensure_certificates(state / "tls",
                      certificate_names("127.0.0.1", {"other.example"}));
  EXPECT_NE(read_file(first.ca_certificate), ca);
  EXPECT_NE(read_file(first.server_certificate), server);
  EXPECT_NE(certificate_text(first.server_certificate).find("other.example"),
            std::string::npos);
}

// Pure list building, without files.
TEST(CertificatesTest, NamesForAListenHost) {
  struct Case {
    const char* host;
    std::vector<std::string> extra;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"127.0.0.1", {}, {"localhost", "127.0.0.1", "::1"}},
      {"0.0.0.0",
       {"b.example"},
       {"localhost", "127.0.0.1", "::1", "b.example"}},
      {"::", {}, {"localhost", "127.0.0.1", "::1"}},
      {"10.1.2.3",
       {"localhost"},
       {"localhost", "127.0.0.1", "::1", "10.1.2.3"}},
  };
  for (const Case& c : kCases) {
    // Adds the host to any failure message, to tell which case failed.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(certificate_names(c.host, c.extra), c.names);
  }
}

}  // namespace
}  // namespace brax::server
