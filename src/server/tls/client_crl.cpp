/*
 * Keeps a certificate revocation list in memory and makes TLS handshakes consult it. The
 * constructor creates an empty state; start hangs that state and check_revocation on the SSL_CTX
 * and only tests the file, while refresh loads the list, swaps it into the state and saves a copy.
 * Handshakes reach the state through the context's ex-data slot, and open connections through
 * ClientCrlWatch::revokes, so both see the same list. A refused handshake leaves the certificate's
 * subject in a slot of its SSL, where revoked_subject picks it up.
 */
#include "server/tls/client_crl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/openssl_error.h"
#include "server/tls/server_context.h"

namespace brax::server {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CrlFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

// Where a context finds its watch, and an SSL the subject of a certificate
// refused as revoked.
int watch_index() {
  // The static registers the slot once, on first use; each further registration would give a
  // different index, and a value stored under one could not be found under another. No free
  // function is given, because the watch owns what the slot points to.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this when an SSL is freed, which makes the SSL the owner of its noted subject. An
// SSL that noted none passes null, which delete accepts.
void free_subject(void*, void* subject, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(subject);
}

int subject_index() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_subject);
  return index;
}

std::string subject_of(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()),
                                                 BIO_free);
  if (!text ||
      X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                         XN_FLAG_RFC2253) < 0)
    return "a certificate whose subject cannot be printed";
  char* data = nullptr;
  // The bytes belong to the BIO and are not null-terminated, so they are copied by length before
  // it is freed.
  const long size = BIO_get_mem_data(text.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A CRL the listener may put in force, or the reason it may not.
struct ReadCrl {
  Crl crl;
  std::string refused;  // why not, when crl is null
};

ReadCrl read_crl(const std::filesystem::path& path,
                 const std::filesystem::path& client_ca) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      std::fopen(path.c_str(), "re"), std::fclose);
  if (!file)
    return {nullptr, "cannot be read: " + std::string(std::strerror(errno))};
  Crl crl(PEM_read_X509_CRL(file.get(), nullptr, nullptr, nullptr));
  if (!crl) return {nullptr, "does not parse: " + describe_openssl_error()};
  // The store serves only to load the CA file, which may hold several certificates; the loop below
  // tries the key of each.
  Store store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), client_ca.c_str()) != 1)
    return {nullptr, "cannot be checked: the client CA " + client_ca.string() +
                         " does not load: " + describe_openssl_error()};
  // Signed by one of the client CAs, or it would revoke nothing of theirs.
  bool signed_by_ca = false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Null for an object that is not a certificate, such as a CRL in the same file. The pointer is
    // borrowed from the store and must not be freed.
    X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (ca && X509_CRL_verify(crl.get(), X509_get0_pubkey(ca)) == 1)
      signed_by_ca = true;
  }
  // Each CA that did not sign leaves errors in OpenSSL's thread-wide queue, even when another one
  // matched; left there, they could be taken for the failure of a later call.
  ERR_clear_error();
  if (!signed_by_ca)
    return {nullptr, "is not signed by the client CA " + client_ca.string()};
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
  // The comparison gives 0 for a time it cannot read, so <= 0 refuses that as well as a past date.
  // A CRL that names no next update is accepted.
  if (next && X509_cmp_current_time(next) <= 0)
    return {nullptr, "is past its next update"};
  return {std::move(crl), ""};
}

std::string count_text(X509_CRL* crl) {
  const int revoked = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl));
  return std::to_string(revoked) + " revoked certificate" +
         (revoked == 1 ? "" : "s");
}

// Writes `crl` to `path` through a new file and a rename; "" or the reason.
std::string keep_copy(X509_CRL* crl, const std::filesystem::path& path) {
  // The new file stands beside the target, so the rename stays within one directory and replaces
  // the old copy in one step. Flushing and syncing come first: a failed write returns before the
  // rename and leaves the earlier copy as it was.
  const std::filesystem::path temporary = path.string() + ".new";
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      std::fopen(temporary.c_str(), "we"), std::fclose);
  if (!file || PEM_write_X509_CRL(file.get(), crl) != 1 ||
      std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
    return "cannot write " + temporary.string() + ": " + std::strerror(errno);
  file.reset();
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    return "cannot write " + path.string() + ": " + std::strerror(errno);
  return "";
}

// The CRL in force, where the handshakes' check finds it.
struct InForce {
  Crl crl;  // null: nothing revoked

  bool revokes(X509* certificate) const {
    // The lookup wants somewhere to put the entry, but only its result counts: 1 is a revoked
    // certificate, while 2 marks an entry whose reason is removeFromCRL, which is not treated as
    // revoked.
    X509_REVOKED* entry = nullptr;
    // Matches the serial and the CRL's issuer to the certificate's.
    return crl && certificate &&
           X509_CRL_get0_by_cert(crl.get(), &entry, certificate) == 1;
  }
};

// The handshake's check of the client's certificate against the CRL in
// force, after OpenSSL's own checks passed. A refusal notes the subject on
// the SSL, for the log line.
int check_revocation(int ok, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates of the chain in turn; depth 0 is the client's own. An
  // earlier failure passes through unchanged, so this check can refuse a certificate but never
  // rescue one.
  if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  const auto* in_force = static_cast<const InForce*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), watch_index()));
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (in_force == nullptr || !in_force->revokes(certificate)) return ok;
  // Setting ex-data does not free the value it replaces, so a subject noted by an earlier call on
  // this SSL is deleted first.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, subject_index()));
  SSL_set_ex_data(ssl, subject_index(),
                  new std::string(subject_of(certificate)));
  // Returning 0 ends the handshake; the error set here is what OpenSSL then reports as the reason.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REVOKED);
  return 0;
}

}  // namespace

// Deriving from InForce lets the header declare State without naming its OpenSSL types.
struct ClientCrlWatch::State : InForce {};

ClientCrlWatch::ClientCrlWatch(std::filesystem::path crl,
                               std::filesystem::path in_force,
                               std::filesystem::path client_ca)
    : crl_(std::move(crl)),
      in_force_path_(std::move(in_force)),
      client_ca_(std::move(client_ca)),
      state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
ClientCrlWatch::~ClientCrlWatch() = default;

std::string ClientCrlWatch::start(SSL_CTX* context) {
  // The slot holds a void pointer, so the cast to InForce comes first, matching the type
  // check_revocation casts back to. The context does not own the state: the watch must outlive its
  // handshakes.
  SSL_CTX_set_ex_data(context, watch_index(),
                      static_cast<InForce*>(state_.get()));
  // Keeps the mode already chosen and replaces only the callback. This has to follow
  // configure_server_context, whose own SSL_CTX_set_verify call would reset the callback to null.
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context),
                     check_revocation);
  struct stat status {};
  if (::stat(crl_.c_str(), &status) != 0) {
    // The kept copy serves as the marker that a CRL was once applied. With neither file present,
    // the server may start with nothing revoked.
    if (::stat(in_force_path_.c_str(), &status) == 0)
      return crl_.string() + " is gone, but revocation was in force (the " +
             "CRL in force is kept at " + in_force_path_.string() +
             "): put it back (cp " + in_force_path_.string() + " " +
             crl_.string() + "), or remove " + in_force_path_.string() +
             " to start with nothing revoked";
    return "";
  }
  // The parsed CRL is dropped on return. Since inode_ is still 0, the first refresh sees the file
  // as new and puts it in force; until then handshakes find nothing revoked.
  ReadCrl read = read_crl(crl_, client_ca_);
  if (!read.crl)
    return crl_.string() + " " + read.refused +
           "; revoked clients would be admitted. Write it again "
           "(brax_server revoke-client-cert NAME) or restore it";
  return "";
}

std::string ClientCrlWatch::refresh(SSL_CTX* context) {
  struct stat status {};
  const bool exists = ::stat(crl_.c_str(), &status) == 0;
  const ino_t inode = exists ? status.st_ino : 0;
  // A file replaced by rename shows up as a new inode, one rewritten in place by its size or
  // modification time. Missing both now and before compares 0 with 0 and counts as unchanged.
  if (inode == inode_ &&
      (!exists ||
       (status.st_size == size_ && status.st_mtim.tv_sec == modified_.tv_sec &&
        status.st_mtim.tv_nsec == modified_.tv_nsec)))
    return "";
  // Recorded before the file is read, so an unusable file is reported once and not tried again
  // until it changes.
  inode_ = inode;
  size_ = exists ? status.st_size : 0;
  modified_ = exists ? status.st_mtim : timespec{};

  ReadCrl read =
      exists ? read_crl(crl_, client_ca_) : ReadCrl{nullptr, "is gone"};
  if (!read.crl) {
    if (!state_->crl)
      return exists ? "warning: client CRL " + crl_.string() + " " +
                          read.refused + "; nothing is revoked"
                    : "";
    return "warning: client CRL " + crl_.string() + " " + read.refused +
           "; the last good one stays in force (" +
           count_text(state_->crl.get()) + ", kept at " +
           in_force_path_.string() + ")";
  }
  // The move frees the previous CRL and takes no lock, so no handshake or revokes call may be
  // running on another thread.
  state_->crl = std::move(read.crl);
  std::string line = "client CRL " + crl_.string() +
                     " applied: " + count_text(state_->crl.get());
  // The new CRL already applies at this point; a failed copy only turns the log line into a
  // warning.
  if (const std::string failed = keep_copy(state_->crl.get(), in_force_path_);
      !failed.empty())
    line = "warning: " + line + "; but its copy failed: " + failed +
           " (a restart without the CRL would not know it)";
  // A resumed session skips verification: the sessions of before are
  // dropped, and new ticket keys make the tickets of before unreadable.
  // Requests on connections already open are checked by revokes().
  SSL_CTX_flush_sessions(context, LONG_MAX);
  unsigned char keys[80];
  // Should new keys not be made or installed, the old ones would still open earlier tickets, so
  // tickets are turned off for new connections instead.
  if (RAND_bytes(keys, sizeof keys) != 1 ||
      SSL_CTX_set_tlsext_ticket_keys(context, keys, sizeof keys) != 1)
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  return line;
}

bool ClientCrlWatch::revokes(SSL* ssl) const {
  return state_->revokes(SSL_get0_peer_certificate(ssl));
}

std::string revoked_subject(SSL* ssl) {
  const auto* subject =
      static_cast<const std::string*>(SSL_get_ex_data(ssl, subject_index()));
  // Returns a copy, as the noted string is freed with the SSL.
  return subject ? *subject : std::string();
}

}  // namespace brax::server
