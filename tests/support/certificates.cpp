/*
 * Makes test certificates and keys with OpenSSL and hands them out as PEM text or as file paths.
 * The first call of TestPki::instance() runs the constructor, which adopts the finished directory
 * named in the environment or has make_all fill a temporary one. make_all and make_clients pass
 * each new key through issue() and pem_of() and store the results under a name from stem_of(). The
 * getters work out the same name again, so stem_of() is what ties reading to writing. The
 * directory is all the state a TestPki keeps.
 */
#include "support/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

namespace brax::testing {
namespace {

// Set by the process that made the files, inherited by its children.
constexpr char kPkiDirectoryVariable[] = "BRAX_TEST_PKI_DIR";
// In seconds, the unit X509_gmtime_adj takes.
constexpr long kDay = 24 * 60 * 60;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EC key generation failed");
  return key;
}

// `value` is in the text syntax of OpenSSL's configuration files. The context lets it refer to the
// certificates: "hash" is computed from the subject's public key and "keyid:always" copies the
// issuer's key identifier, so both must be set before this is called.
void add_extension(X509* certificate, X509* issuer, int nid,
                   const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "bad extension");
  // X509_add_ext appends (-1) a copy, so the extension made here still has to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

struct Subject {
  std::string common_name;
  std::string alt_names;  // empty for a CA and for a client
  bool client = false;
  // Offsets in seconds from the moment of issue. The defaults cover yesterday to 30 days ahead;
  // -10 * kDay with -kDay gives a certificate that ended a day ago.
  long valid_from = -kDay;
  long valid_until = 30 * kDay;
};

// Issues a certificate for `key`, signed by `issuer_key` under
// `issuer` (nullptr: self-issued).
CertificatePtr issue(const Subject& subject, EVP_PKEY* key, X509* issuer,
                     EVP_PKEY* issuer_key, long serial) {
  CertificatePtr certificate(X509_new());
  X509* x = certificate.get();
  // Version numbers are encoded from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), subject.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(x), subject.valid_until);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(subject.common_name.c_str()), -1,
      -1, 0);
  // The issuer name is copied here, so a self-issued certificate must have its CN entry already.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  // Comes before the authority key identifier: when a self-signed server certificate is its own
  // signer, "keyid:always" looks for this extension on `x` itself.
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  // Clients are tested first because they have no alternative names either, and would otherwise be
  // issued as CAs by the next branch.
  if (subject.client) {
    add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, "clientAuth");
  } else if (subject.alt_names.empty()) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, "serverAuth");
    add_extension(x, signer, NID_subject_alt_name, subject.alt_names);
  }
  // The signature covers all the fields and extensions, so nothing may be changed after it.
  // X509_sign returns the signature's size, or 0 when it fails.
  require(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing failed");
  return certificate;
}

// The memory BIO owns the bytes `data` points to, and they have no terminating zero: the text is
// copied by size before the BIO is freed.
std::string pem_of(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// No cipher and no passphrase callback are given, so the key is written unencrypted and can be
// loaded without a prompt.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

const char* stem_of(ServerCertificate which) {
  switch (which) {
    case ServerCertificate::kGood:
      return "good";
    case ServerCertificate::kOtherHost:
      return "other_host";
    case ServerCertificate::kExpired:
      return "expired";
    case ServerCertificate::kSelfSigned:
      return "self_signed";
    case ServerCertificate::kPartialWildcard:
      return "partial_wildcard";
  }
  return "unknown";
}

// Client files share the directory with the server files; the "client_" prefix keeps
// "client_expired" from colliding with "expired".
const char* stem_of(ClientCertificate which) {
  switch (which) {
    case ClientCertificate::kAlice:
      return "client_alice";
    case ClientCertificate::kBob:
      return "client_bob";
    case ClientCertificate::kExpired:
      return "client_expired";
    case ClientCertificate::kOtherCa:
      return "client_other_ca";
    case ClientCertificate::kCarol:
      return "client_carol";
  }
  return "unknown";
}

void make_clients(const std::filesystem::path& directory) {
  KeyPtr ca_key = make_key();
  CertificatePtr ca =
      issue({"BRAX Test client CA", "", false, -kDay, 365 * kDay}, ca_key.get(),
            nullptr, ca_key.get(), 100);
  write_file(directory / "client-ca.pem", pem_of(ca.get()));
  // This CA's certificate is never written to the directory; it exists only to sign the kOtherCa
  // client.
  KeyPtr other_key = make_key();
  CertificatePtr other = issue({"BRAX Other CA", "", false, -kDay, 365 * kDay},
                               other_key.get(), nullptr, other_key.get(), 101);
  struct Spec {
    ClientCertificate which;
    Subject subject;
    bool other_ca;
  };
  // The expired and other-CA clients are also named alice, so they differ from kAlice in validity
  // or issuer and not in the name a server sees.
  const Spec specs[] = {
      {ClientCertificate::kAlice, {"alice", "", true}, false},
      {ClientCertificate::kBob, {"bob", "", true}, false},
      {ClientCertificate::kExpired,
       {"alice", "", true, -10 * kDay, -kDay},
       false},
      {ClientCertificate::kOtherCa, {"alice", "", true}, true},
      {ClientCertificate::kCarol, {"carol", "", true}, false},
  };
  // Continues after the two CAs' 100 and 101. Just one branch below runs per entry, so the five
  // clients get 102 to 106.
  long serial = 102;
  for (const Spec& spec : specs) {
    KeyPtr key = make_key();
    CertificatePtr certificate =
        spec.other_ca
            ? issue(spec.subject, key.get(), other.get(), other_key.get(),
                    serial++)
            : issue(spec.subject, key.get(), ca.get(), ca_key.get(), serial++);
    std::string stem = stem_of(spec.which);
    write_file(directory / (stem + ".crt"), pem_of(certificate.get()));
    write_file(directory / (stem + ".key"), pem_of(key.get()));
  }
}

void make_all(const std::filesystem::path& directory) {
  const std::string local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  KeyPtr ca_key = make_key();
  CertificatePtr ca = issue({"BRAX Test CA", "", false, -kDay, 365 * kDay},
                            ca_key.get(), nullptr, ca_key.get(), 1);
  write_file(directory / "ca.pem", pem_of(ca.get()));

  struct Spec {
    ServerCertificate which;
    Subject subject;
    bool self_signed;
  };
  // The alternative names decide what a host name check sees: the expired and self-signed entries
  // carry the good one's names, so each has a single defect. A new enumerator needs an entry here
  // as well as a stem.
  const Spec specs[] = {
      {ServerCertificate::kGood, {"localhost", local_names}, false},
      {ServerCertificate::kOtherHost,
       {"other.example", "DNS:other.example"},
       false},
      {ServerCertificate::kExpired,
       {"localhost", local_names, false, -10 * kDay, -kDay},
       false},
      {ServerCertificate::kSelfSigned, {"localhost", local_names}, true},
      {ServerCertificate::kPartialWildcard,
       {"l*calhost", "DNS:l*calhost,DNS:*host"},
       false},
  };
  long serial = 2;
  // A self-signed entry passes its own key as the signing key and no issuer; the others are signed
  // by the CA. Each has a fresh key, and the serials run from 2 to 6.
  for (const Spec& spec : specs) {
    KeyPtr key = make_key();
    CertificatePtr certificate =
        spec.self_signed
            ? issue(spec.subject, key.get(), nullptr, key.get(), serial++)
            : issue(spec.subject, key.get(), ca.get(), ca_key.get(), serial++);
    std::string stem = stem_of(spec.which);
    write_file(directory / (stem + ".crt"), pem_of(certificate.get()));
    write_file(directory / (stem + ".key"), pem_of(key.get()));
  }
  make_clients(directory);
  // Written last: its presence marks a finished set.
  write_file(directory / "complete", "");
}

}  // namespace

// The static is built on first use, and threads arriving meanwhile wait for it. If the constructor
// throws, the next call tries again.
const TestPki& TestPki::instance() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  // The variable alone is not enough: without the "complete" file in that directory, a new set is
  // made.
  const char* inherited = ::getenv(kPkiDirectoryVariable);
  if (inherited != nullptr &&
      std::filesystem::exists(std::filesystem::path(inherited) / "complete")) {
    directory_ = inherited;
    return;
  }
  // Removed when this process exits normally; a death test's child that
  // reuses it never does.
  static TempDir holder;
  directory_ = holder.path();
  // An exception here skips the setenv below, so child processes are not pointed at a half-made
  // set.
  make_all(directory_);
  ::setenv(kPkiDirectoryVariable, directory_.c_str(), 1);
}

// Reads the files on each call, which works the same for an inherited set as for one made here.
PemPair TestPki::server(ServerCertificate which) const {
  std::string stem = stem_of(which);
  return {read_file(directory_ / (stem + ".crt")),
          read_file(directory_ / (stem + ".key"))};
}

// `stem` is the caller's own file name, independent of stem_of(): with "server", any kind of
// certificate ends up in server.crt and server.key.
void TestPki::write_server_files(ServerCertificate which,
                                 const std::filesystem::path& directory,
                                 const std::string& stem) const {
  PemPair pair = server(which);
  write_file(directory / (stem + ".crt"), pair.certificate);
  write_file(directory / (stem + ".key"), pair.private_key);
}

// Only builds the path. The file belongs to the shared set, so use it in place and don't modify
// it.
std::filesystem::path TestPki::client_certificate_file(
    ClientCertificate which) const {
  return directory_ / (std::string(stem_of(which)) + ".crt");
}

std::filesystem::path TestPki::client_key_file(ClientCertificate which) const {
  return directory_ / (std::string(stem_of(which)) + ".key");
}

}  // namespace brax::testing
