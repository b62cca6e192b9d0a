// Certificates made at run time for the loopback TLS test server: one test
// CA, a server certificate it signs for localhost, 127.0.0.1 and ::1, and
// bad ones that a verifying client must refuse.
#pragma once

#include <filesystem>
#include <string>

namespace brax::testing {

enum class ServerCertificate {
  kGood,             // CA-signed; DNS:localhost, IP:127.0.0.1, IP:::1
  kOtherHost,        // CA-signed; DNS:other.example only
  kExpired,          // CA-signed, right names, validity ended yesterday
  kSelfSigned,       // right names, signed by its own key
  kPartialWildcard,  // CA-signed; DNS:l*calhost and DNS:*host only
};

// Client certificates for servers that ask for one: two good identities from
// the test client CA, one of them expired, and one from a CA nobody trusts.
enum class ClientCertificate {
  kAlice,    // client CA; CN=alice
  kBob,      // client CA; CN=bob
  kExpired,  // client CA; CN=alice, validity ended yesterday
  kOtherCa,  // CN=alice, signed by an unrelated CA
  kCarol,    // client CA; CN=carol
};

struct PemPair {
  std::string certificate;
  std::string private_key;
};

// The test CA and the server certificates, made once per process (EC P-256,
// SHA-256). A process whose environment already names a finished set
// (a death test's child) loads it instead of making a new one.
class TestPki {
 public:
  static const TestPki& instance();

  // PEM file holding the test CA certificate: the value for SSL_CERT_FILE.
  std::filesystem::path ca_file() const { return directory_ / "ca.pem"; }

  PemPair server(ServerCertificate which) const;

  // PEM file of the client CA (apart from the server CA): a server's
  // --client-ca.
  std::filesystem::path client_ca_file() const {
    return directory_ / "client-ca.pem";
  }
  // The certificate and key files of a client certificate.
  std::filesystem::path client_certificate_file(ClientCertificate which) const;
  std::filesystem::path client_key_file(ClientCertificate which) const;

  // Writes the pair as <stem>.crt and <stem>.key into `directory`.
  void write_server_files(ServerCertificate which,
                          const std::filesystem::path& directory,
                          const std::string& stem) const;

 private:
  TestPki();
  std::filesystem::path directory_;
};

}  // namespace brax::testing
