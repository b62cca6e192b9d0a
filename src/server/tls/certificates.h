// The server's TLS identity: a local certificate authority and a server
// certificate signed by it, made once in the state directory and reused, so a
// client only needs to trust the CA file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brax::server {

struct TlsFiles {
  std::filesystem::path ca_certificate;      // the file clients trust
  std::filesystem::path server_certificate;  // leaf then CA, PEM
  std::filesystem::path server_key;          // PEM, mode 0600
};

// Returns the CA and server files below `directory`. When the stored server
// certificate is missing, expires within a day, does not name every entry of
// `names` (DNS names or IP addresses; an entry that parses as an address
// becomes an IP subjectAltName) or is not signed by the stored CA, a new CA
// (EC P-256, CA:TRUE, name-constrained to `names`) and a new server
// certificate are made, both valid for 825 days; the CA's private key is
// dropped once it has signed, never written. The server key is written with
// mode 0600. Fatal stop when a file cannot be read or written.
TlsFiles ensure_certificates(const std::filesystem::path& directory,
                             const std::vector<std::string>& names);

// The names the generated certificate carries for a listen host: localhost,
// 127.0.0.1 and ::1, the host itself unless it is a wildcard address, and
// `extra`, without repeats.
std::vector<std::string> certificate_names(
    const std::string& host, const std::vector<std::string>& extra);

// The organizational unit (OU) in the subject of an operator's client
// certificate: operators may read the status page and metrics, see every job
// and cancel one.
inline constexpr const char* kOperatorUnit = "brax operators";

struct ClientFiles {
  std::filesystem::path ca_certificate;      // the value for --client-ca
  std::filesystem::path client_certificate;  // leaf, PEM
  std::filesystem::path client_key;          // PEM, mode 0600
  // An operator's: both in one PKCS#12 file for a browser (mode 0600), and
  // its password; empty for a client.
  std::filesystem::path bundle;
  std::string bundle_password;
};

// Whether `name` can name a client: 1 to 64 letters, digits, '.', '_' and
// '-', not starting with '.' or '-' (it becomes a file name).
bool is_client_name(const std::string& name);

// Issues a certificate for client `name` (CN=name, clientAuth, one year) from
// the client CA in `tls_directory`, made there on first use (client-ca.pem
// and client-ca-key.pem, apart from the server's CA). The certificate and its
// key are written to `clients_directory` as <name>.pem and <name>-key.pem
// (0600), replacing an earlier pair of that name, and its serial is added to
// the directory's list of issued certificates. With `operator_role` the
// subject carries kOperatorUnit, and the certificate and key are also
// written as <name>.p12 (PKCS#12) under a random password returned in
// `bundle_password`. Fatal stop when a file cannot be read or written.
ClientFiles issue_client_certificate(
    const std::filesystem::path& tls_directory,
    const std::filesystem::path& clients_directory, const std::string& name,
    bool operator_role = false);

// Revokes every certificate issued to `name` so far (the list kept beside
// them): rewrites the CRL at `crl_path` (PEM, signed by the client CA in
// `tls_directory`) with their serials added to those it named. Returns how
// many serials were added; 0 when the name has none not yet revoked. A
// certificate issued later under the same name is not revoked. Fatal stop
// when the CA or a file cannot be read or written.
int revoke_client_certificates(const std::filesystem::path& tls_directory,
                               const std::filesystem::path& clients_directory,
                               const std::string& name,
                               const std::filesystem::path& crl_path);

// Where the server keeps the CRL of its client CA, below its state directory.
std::filesystem::path client_crl_path(const std::filesystem::path& state_dir);

// Where the running server keeps a copy of the CRL in force, which tells a
// later start that revocation is in use.
std::filesystem::path client_crl_in_force_path(
    const std::filesystem::path& state_dir);

}  // namespace brax::server
