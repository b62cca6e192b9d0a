/*
 * Creates, stores and reuses two separate certificate families, one for the server and one for its
 * clients. For the server, the stored files are checked as a set and, if one check fails, replaced
 * together under a new CA whose key stays in memory. For clients, the CA key is kept on disk,
 * because issuing and revoking both sign with it; issuing appends each serial to a list that
 * revoking later reads to build the CRL. The builders share one pattern: new_certificate makes an
 * unsigned certificate, extensions are added, and signing comes last. Readers return null for
 * absent or unparsable files, while failures to create or write end in a fatal stop.
 */
#include "server/tls/certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include "common/fatal.h"
#include "common/openssl_error.h"
#include "server/start_up.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// The CA signs one server certificate and its key is then dropped, so it
// lives exactly as long as that certificate.
constexpr long kServerDays = 825;
// Also the lifetime of the client CA and the time until a CRL's next update.
constexpr long kCaDays = kServerDays;
constexpr long kClientDays = 365;
// A stored certificate with less than a day left counts as expired, so one that is kept has at
// least that long to run.
constexpr long kRenewBeforeSeconds = 24 * 3600;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
// The result of fclose is dropped here, so write_pem flushes and syncs before it lets the file
// close.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

// Being noreturn, it lets callers use a result right after the check without an else branch.
[[noreturn]] void fail(std::string_view what) {
  fatal_stop(
      std::string("Failed to make the TLS certificates: ") + std::string(what),
      describe_openssl_error());
}

// Tests for <= 0 rather than != 1 because X509_sign and X509_CRL_sign return the signature's size
// on success, while the setters return 1.
void check(int result, std::string_view what) {
  if (result <= 0) fail(what);
}

// Decides between an IP and a DNS entry wherever names are written or compared, so building and
// checking agree. Only complete literals count: "10.1" and "[::1]" are both treated as DNS names.
// The 16 bytes hold either family.
bool is_ip_address(const std::string& name) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

// Builds the extension from OpenSSL's configuration syntax, in which a leading "critical," sets
// the critical flag. The context supplies both certificates because "hash" is computed from the
// subject's public key and "keyid" is copied from the issuer's subject key identifier. The public
// key must therefore be set already, and a self-issued certificate needs its subject key
// identifier added before its authority key identifier.
void add_extension(X509* certificate, X509* issuer, int nid,
                   const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) fail(value);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked; the result is
  // checked only afterwards.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added, value);
}

// A certificate for `key` with a random 127-bit serial, valid from an hour ago
// for `days`, named `common_name`; issued by `issuer` or self-issued.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name,
                            X509* issuer, long days) {
  // The certificate comes back unsigned: the caller adds its extensions and signs last, since any
  // later change would invalidate the signature.
  Certificate certificate(X509_new());
  if (!certificate) fail("X509_new");
  // Extensions exist only in version 3 certificates.
  check(X509_set_version(certificate.get(), X509_VERSION_3), "version");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial) fail("BN_new");
  // 127 bits leave the top bit of 16 bytes clear, so the serial is a positive number that fits in
  // 16 bytes of DER.
  check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY),
        "serial");
  if (!BN_to_ASN1_INTEGER(serial.get(),
                          X509_get_serialNumber(certificate.get())))
    fail("serial");
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate at once. The end is counted from now, not from that start.
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()),
                        static_cast<int>(days), 0, nullptr))
    fail("validity");
  // This points into the certificate, so the entries below change it directly. In the calls, -1
  // takes the length from the terminating NUL, the next -1 appends, and 0 starts a new name
  // component.
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(
            subject, "O", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>("brax_server"), -1, -1, 0),
        "subject");
  check(X509_NAME_add_entry_by_txt(
            subject, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
            0),
        "subject");
  // The issuer name is copied, so for a self-issued certificate this has to follow the subject
  // entries; done earlier, the issuer would be empty and differ from the subject.
  check(X509_set_issuer_name(
            certificate.get(),
            X509_get_subject_name(issuer ? issuer : certificate.get())),
        "issuer");
  check(X509_set_pubkey(certificate.get(), key), "public key");
  return certificate;
}

// The permitted subtrees of a CA for `names`: each DNS name (and the names
// below it), each IP address alone.
std::string name_constraints(const std::vector<std::string>& names) {
  std::string constraints = "critical";
  for (const std::string& name : names) {
    constraints += ",permitted;";
    if (!is_ip_address(name))
      constraints += "DNS:" + name;
    else if (name.find(':') == std::string::npos)
      constraints += "IP:" + name + "/255.255.255.255";
    else
      constraints += "IP:" + name + "/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  }
  return constraints;
}

// Self-issued and self-signed with `key`. pathlen:0 lets it sign end certificates but no further
// CA. The name constraints are left out for an empty list, because the extension needs at least
// one subtree.
Certificate make_ca(EVP_PKEY* key, const std::vector<std::string>& names) {
  Certificate ca =
      new_certificate(key, "brax_server local CA", nullptr, kCaDays);
  add_extension(ca.get(), ca.get(), NID_basic_constraints,
                "critical,CA:TRUE,pathlen:0");
  // Should the CA's certificate be trusted more widely than meant, it still
  // vouches for nothing but this server's names.
  if (!names.empty())
    add_extension(ca.get(), ca.get(), NID_name_constraints,
                  name_constraints(names));
  add_extension(ca.get(), ca.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  // Must come before the authority key identifier, which for a self-issued certificate is read
  // back from this extension; "always" makes a missing one an error.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(ca.get(), ca.get(), NID_authority_key_identifier,
                "keyid:always");
  check(X509_sign(ca.get(), key, EVP_sha256()), "signing the CA");
  return ca;
}

// The leaf holds `key`, but `ca_key` signs it and must belong to `ca`, or the chain won't verify.
// The first name becomes the common name; all of them go into the subjectAltName.
Certificate make_server_certificate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key,
                                    const std::vector<std::string>& names) {
  Certificate server = new_certificate(
      key, names.empty() ? "localhost" : names.front(), ca, kServerDays);
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca, NID_key_usage,
                "critical,digitalSignature,keyEncipherment");
  add_extension(server.get(), ca, NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca, NID_subject_key_identifier, "hash");
  add_extension(server.get(), ca, NID_authority_key_identifier, "keyid");
  if (!alt_names.empty())
    add_extension(server.get(), ca, NID_subject_alt_name, alt_names);
  check(X509_sign(server.get(), ca_key, EVP_sha256()),
        "signing the server certificate");
  return server;
}

File open_for_reading(const fs::path& path) {
  return File(std::fopen(path.c_str(), "re"));
}

// Reads only the first certificate in the file, which is why the server's file must start with the
// leaf. Null means absent or unparsable, and callers treat both as nothing stored. Clearing
// OpenSSL's error queue keeps an expected parse failure from being reported with a later,
// unrelated one.
Certificate read_certificate(const fs::path& path) {
  File file = open_for_reading(path);
  if (!file) return nullptr;
  Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return certificate;
}

// Works as read_certificate does: null for an absent or unparsable key, with the error queue left
// empty.
Key read_key(const fs::path& path) {
  File file = open_for_reading(path);
  if (!file) return nullptr;
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

// Writes through a temporary file renamed into place, so a crash never leaves
// a half-written key or certificate that a later start would trust.
template <typename Writer>
void write_pem(const fs::path& path, mode_t mode, Writer write) {
  const fs::path temporary = path.string() + ".new";
  // O_TRUNC discards what an interrupted earlier run may have left under the temporary name.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fatal_stop_errno("Failed to write " + path.string(), errno);
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set explicitly before any key material is written.
  if (::fchmod(fd, mode) != 0) {
    // Closing may change errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    fatal_stop_errno("Failed to write " + path.string(), error);
  }
  // From here the stream owns the descriptor, and closing the stream closes it; only when fdopen
  // fails does it have to be closed by hand.
  File file(::fdopen(fd, "w"));
  if (!file) {
    ::close(fd);
    fatal_stop_errno("Failed to write " + path.string(), errno);
  }
  if (!write(file.get())) fail(path.string());
  // fflush moves the data from the stream to the kernel and fsync to the disk. Both precede the
  // rename, so the final name can't come to refer to contents that a crash has lost.
  if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0)
    fatal_stop_errno("Failed to write " + path.string(), errno);
  file.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    fatal_stop_errno("Failed to write " + path.string(), errno);
}

// Without a cipher the key is stored unencrypted, so the 0600 mode is what keeps other users from
// reading it.
void write_key(const fs::path& path, EVP_PKEY* key) {
  write_pem(path, 0600, [key](std::FILE* file) {
    return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr,
                                nullptr) == 1;
  });
}

// Certificates are written in the order given, stopping at the first failure. The lambda copies
// only a view of the list, whose array lives until the caller's statement ends; write_pem runs the
// lambda before returning, so the view stays valid.
void write_certificates(const fs::path& path,
                        std::initializer_list<X509*> chain) {
  write_pem(path, 0644, [chain](std::FILE* file) {
    return std::all_of(chain.begin(), chain.end(), [file](X509* certificate) {
      return PEM_write_X509(file, certificate) == 1;
    });
  });
}

// The operator's certificate and key as one PKCS#12 file, which browsers
// import, under a fresh random password (printed once, written nowhere).
ClientFiles with_bundle(ClientFiles files, const std::string& name,
                        EVP_PKEY* key, X509* certificate) {
  // 12 random bytes become 24 hex digits, or 96 bits of randomness. Each byte gives its high half
  // first: 0xa7 appends 'a' and then '7'.
  unsigned char random[12];
  check(RAND_bytes(random, sizeof random), "a password");
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char byte : random) {
    files.bundle_password += kDigits[byte >> 4];
    files.bundle_password += kDigits[byte & 15];
  }
  files.bundle = files.client_certificate.parent_path() / (name + ".p12");
  // OpenSSL 3's defaults: AES-256-CBC under PBKDF2, an HMAC-SHA-256 MAC.
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(
      PKCS12_create(files.bundle_password.c_str(), name.c_str(), key,
                    certificate, nullptr, 0, 0, 0, 0, 0),
      PKCS12_free);
  if (!bundle) fail("the PKCS#12 file");
  write_pem(files.bundle, 0600, [&bundle](std::FILE* file) {
    return i2d_PKCS12_fp(file, bundle.get()) == 1;
  });
  return files;
}

// With 25 hours left the certificate is kept, with 23 it is renewed. X509_cmp_time returns 0 for a
// time it can't parse, which also counts as not valid.
bool still_valid(X509* certificate) {
  std::time_t renew_at = std::time(nullptr) + kRenewBeforeSeconds;
  return X509_cmp_time(X509_get0_notAfter(certificate), &renew_at) > 0;
}

// Comparing with 1 matters because these checks return negative values on errors, which would
// otherwise count as true. An empty list of names is satisfied by any certificate.
bool names_all(X509* certificate, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return is_ip_address(name)
               ? X509_check_ip_asc(certificate, name.c_str(), 0) == 1
               : X509_check_host(certificate, name.c_str(), name.size(), 0,
                                 nullptr) == 1;
  });
}

// The null checks come first, so `server` and `server_key` may be null, but `ca` may not. The key
// must match the leaf and the CA's key must have signed it, which catches files left over from
// different runs. Failed checks can leave OpenSSL errors queued, hence the clearing.
bool server_certificate_usable(X509* server, EVP_PKEY* server_key, X509* ca,
                               const std::vector<std::string>& names) {
  const bool usable = server && server_key &&
                      X509_check_private_key(server, server_key) == 1 &&
                      X509_verify(server, X509_get0_pubkey(ca)) == 1 &&
                      still_valid(server) && names_all(server, names);
  ERR_clear_error();
  return usable;
}

// The CA of client certificates: apart from the server's CA, so a client
// certificate can never pass for a server and the two are renewed apart.
Certificate make_client_ca(EVP_PKEY* key) {
  Certificate ca =
      new_certificate(key, "brax_server client CA", nullptr, kCaDays);
  add_extension(ca.get(), ca.get(), NID_basic_constraints,
                "critical,CA:TRUE,pathlen:0");
  add_extension(ca.get(), ca.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(ca.get(), ca.get(), NID_authority_key_identifier,
                "keyid:always");
  check(X509_sign(ca.get(), key, EVP_sha256()), "signing the client CA");
  return ca;
}

Certificate make_client_certificate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key,
                                    const std::string& name,
                                    bool operator_role) {
  // `ca` and `ca_key` must belong together, as for the server certificate.
  Certificate client = new_certificate(key, name, ca, kClientDays);
  // The unit marks an operator inside the signed subject, so it must be added before signing. Only
  // the leaf's subject changes; its issuer name was copied from the CA.
  if (operator_role)
    check(X509_NAME_add_entry_by_txt(
              X509_get_subject_name(client.get()), "OU", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(kOperatorUnit), -1, -1, 0),
          "subject");
  add_extension(client.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(client.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_extension(client.get(), ca, NID_ext_key_usage, "clientAuth");
  add_extension(client.get(), ca, NID_subject_key_identifier, "hash");
  add_extension(client.get(), ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(client.get(), ca_key, EVP_sha256()),
        "signing the client certificate");
  return client;
}

// A serial number as upper-case hex, as the issued list keeps it.
std::string serial_text(const ASN1_INTEGER* serial) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!number) fail("serial");
  // OpenSSL allocates this buffer, so it is copied into a string and released with OPENSSL_free
  // rather than free.
  char* hex = BN_bn2hex(number.get());
  if (!hex) fail("serial");
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

// The clients directory's list of every certificate issued, one
// "SERIAL NAME" line each: a certificate replaced by a newer one of the same
// name can still be revoked.
constexpr const char* kIssuedList = "issued.txt";

// Adds one line such as "5F3A alice" in a single write. O_APPEND places it at the current end of
// the file, so earlier entries survive, and O_NOFOLLOW refuses a list that is a symbolic link.
void record_issued(const fs::path& clients_directory, const std::string& name,
                   X509* certificate) {
  const std::string line =
      serial_text(X509_get0_serialNumber(certificate)) + " " + name + "\n";
  const fs::path path = clients_directory / kIssuedList;
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fatal_stop_errno("Failed to write " + path.string(), errno);
  const ssize_t written = ::write(fd, line.data(), line.size());
  // Saved before close can change it.
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size()))
    fatal_stop_errno("Failed to write " + path.string(), error);
}

// Returns the serials in the order they were issued, or none when the list doesn't exist yet. The
// whole rest of the line after the first space must equal `name`, so "al" doesn't match "alice".
std::vector<std::string> issued_serials(const fs::path& clients_directory,
                                        const std::string& name) {
  std::vector<std::string> serials;
  File file = open_for_reading(clients_directory / kIssuedList);
  if (!file) return serials;
  // Ample for a name that is_client_name accepts: 32 hex digits, a space, 64 characters and a
  // newline make 98.
  char line[512];
  while (std::fgets(line, sizeof line, file.get())) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    const std::size_t space = text.find(' ');
    if (space != std::string::npos && text.substr(space + 1) == name)
      serials.push_back(text.substr(0, space));
  }
  return serials;
}

}  // namespace

// The order is kept and the first of any repeats wins, so "localhost" stays in front and becomes
// the server certificate's common name. A wildcard host is dropped because it stands for every
// interface and is no address a client connects to.
std::vector<std::string> certificate_names(
    const std::string& host, const std::vector<std::string>& extra) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (!wildcard) names.push_back(host);
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> unique;
  for (const std::string& name : names)
    if (std::find(unique.begin(), unique.end(), name) == unique.end())
      unique.push_back(name);
  return unique;
}

TlsFiles ensure_certificates(const fs::path& directory,
                             const std::vector<std::string>& names) {
  make_directories_at_start(directory);
  const TlsFiles files = {directory / "ca.pem", directory / "server.pem",
                          directory / "server-key.pem"};
  // Written by earlier versions, which kept the CA's key.
  const fs::path old_ca_key = directory / "ca-key.pem";

  Certificate ca = read_certificate(files.ca_certificate);
  Certificate server = read_certificate(files.server_certificate);
  Key server_key = read_key(files.server_key);
  // The CA is tested first, since server_certificate_usable dereferences it. Any failure replaces
  // all three files: without the old CA's key, nothing else could be signed under it.
  if (!ca || !still_valid(ca.get()) ||
      !server_certificate_usable(server.get(), server_key.get(), ca.get(),
                                 names)) {
    // The CA's key signs this one certificate and is never written: nobody
    // who reads the state directory later can issue another. Renewing means
    // a new CA, which clients must trust anew.
    Key ca_key = make_key();
    ca = make_ca(ca_key.get(), names);
    server_key = make_key();
    server = make_server_certificate(server_key.get(), ca.get(), ca_key.get(),
                                     names);
    // An interruption between these writes leaves a set that the next start rejects: a new key
    // doesn't match the old leaf, and a new leaf isn't signed by the old CA. The leaf goes before
    // the CA in the server's file, as TLS servers expect of a chain and as read_certificate needs.
    write_key(files.server_key, server_key.get());
    write_certificates(files.server_certificate, {server.get(), ca.get()});
    write_certificates(files.ca_certificate, {ca.get()});
  }
  std::error_code ignored;
  // Runs even when the certificates are kept. A file that doesn't exist is no error, and other
  // failures don't stop the start.
  fs::remove(old_ca_key, ignored);
  return files;
}

// 64 characters is also the X.509 limit for a common name, which OpenSSL enforces when the name is
// added. Taking unsigned char matters because isalnum is undefined for negative values.
bool is_client_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name.front() != '.' &&
         name.front() != '-' &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
         });
}

// Expects a `name` that is_client_name accepts, as it goes into file names and the issued list
// unchanged. Each call makes a new key and certificate, even if the name already has a pair.
ClientFiles issue_client_certificate(const fs::path& tls_directory,
                                     const fs::path& clients_directory,
                                     const std::string& name,
                                     bool operator_role) {
  make_directories_at_start(tls_directory);
  make_directories_at_start(clients_directory);
  const fs::path ca_path = tls_directory / "client-ca.pem";
  const fs::path ca_key_path = tls_directory / "client-ca-key.pem";
  Certificate ca = read_certificate(ca_path);
  Key ca_key = read_key(ca_key_path);
  // The key match is checked as well as the dates, since the two files are written separately and
  // an interruption could leave a new key beside an old certificate.
  const bool ca_usable = ca && ca_key &&
                         X509_check_private_key(ca.get(), ca_key.get()) == 1 &&
                         still_valid(ca.get());
  ERR_clear_error();
  if (!ca_usable) {
    ca_key = make_key();
    ca = make_client_ca(ca_key.get());
    write_key(ca_key_path, ca_key.get());
    write_certificates(ca_path, {ca.get()});
  }
  ClientFiles files;
  files.ca_certificate = ca_path;
  files.client_certificate = clients_directory / (name + ".pem");
  files.client_key = clients_directory / (name + "-key.pem");
  Key key = make_key();
  Certificate client = make_client_certificate(
      key.get(), ca.get(), ca_key.get(), name, operator_role);
  write_key(files.client_key, key.get());
  write_certificates(files.client_certificate, {client.get()});
  record_issued(clients_directory, name, client.get());
  // Only an operator gets the PKCS#12 bundle; for others `bundle` and `bundle_password` stay
  // empty.
  if (operator_role) return with_bundle(files, name, key.get(), client.get());
  return files;
}

// Builds a complete new CRL each time, because a signed one can't be extended in place. Both the
// client CA's certificate, for the issuer name, and its key, for the signature, must be readable.
int revoke_client_certificates(const fs::path& tls_directory,
                               const fs::path& clients_directory,
                               const std::string& name,
                               const fs::path& crl_path) {
  const Certificate ca = read_certificate(tls_directory / "client-ca.pem");
  const Key ca_key = read_key(tls_directory / "client-ca-key.pem");
  if (!ca || !ca_key)
    fatal_stop("Failed to revoke " + name,
               "there is no client CA in " + tls_directory.string());
  // Every serial the CRL names: the earlier ones and all of this name's.
  std::set<std::string> serials;
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> old(nullptr,
                                                          X509_CRL_free);
  if (File file = open_for_reading(crl_path))
    old.reset(PEM_read_X509_CRL(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (old) {
    // A CRL without entries gives a null stack, whose count is -1, so the loop is skipped.
    const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(old.get());
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
      serials.insert(serial_text(
          X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
  }
  // Counts only serials that the set didn't hold yet. If the old CRL names A1 and the list gives
  // A1 and B2 for this name, the result is 1 and the new CRL names both.
  int added = 0;
  for (const std::string& serial : issued_serials(clients_directory, name))
    added += serials.insert(serial).second ? 1 : 0;
  // With nothing to name, no CRL is written. When serials exist but none is new, the CRL is still
  // signed again with fresh dates, and 0 is returned.
  if (serials.empty()) return 0;

  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(),
                                                          X509_CRL_free);
  if (!crl) fail("X509_CRL_new");
  // The field counts from zero, so 1 means a version 2 CRL.
  check(X509_CRL_set_version(crl.get(), 1), "CRL version");
  check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())),
        "CRL issuer");
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(
      X509_gmtime_adj(nullptr, 0), ASN1_TIME_free);
  // The CRL outlives every certificate it names: a client certificate lasts
  // a year, and an expired CRL would fail every handshake.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
      X509_time_adj_ex(nullptr, static_cast<int>(kCaDays), 0, nullptr),
      ASN1_TIME_free);
  if (!now || !next) fail("CRL times");
  check(X509_CRL_set1_lastUpdate(crl.get(), now.get()), "CRL times");
  check(X509_CRL_set1_nextUpdate(crl.get(), next.get()), "CRL times");
  for (const std::string& serial : serials) {
    X509_REVOKED* entry = X509_REVOKED_new();
    // Must start as null: BN_hex2bn then allocates the number itself.
    BIGNUM* number = nullptr;
    if (!entry || BN_hex2bn(&number, serial.c_str()) == 0) fail("CRL entry");
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
    BN_free(number);
    // The serial and the date are copied into the entry, so `integer` is freed below and `now`
    // serves every entry. X509_CRL_add0_revoked instead takes over `entry`, which must not be
    // freed here.
    if (!integer || X509_REVOKED_set_serialNumber(entry, integer) != 1 ||
        X509_REVOKED_set_revocationDate(entry, now.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry) != 1)
      fail("CRL entry");
    ASN1_INTEGER_free(integer);
  }
  // Sorting by serial changes the encoded list, so it has to come before the signature.
  check(X509_CRL_sort(crl.get()), "CRL order");
  check(X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()),
        "signing the CRL");
  write_pem(crl_path, 0644, [&crl](std::FILE* file) {
    return PEM_write_X509_CRL(file, crl.get()) == 1;
  });
  return added;
}

fs::path client_crl_path(const fs::path& state_dir) {
  return state_dir / "tls" / "client-crl.pem";
}

fs::path client_crl_in_force_path(const fs::path& state_dir) {
  return state_dir / "tls" / "client-crl-in-force.pem";
}

}  // namespace brax::server
