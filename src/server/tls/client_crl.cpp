#include "server/tls/client_crl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "common/openssl_error.h"
#include "server/tls/certificates.h"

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

// A certificate from another CA of the client CA file has no CRL here; that
// alone does not fail it.
int accept_without_crl(int ok, X509_STORE_CTX* context) {
  if (!ok && X509_STORE_CTX_get_error(context) == X509_V_ERR_UNABLE_TO_GET_CRL)
    return 1;
  return ok;
}

Crl read_crl(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
      std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return nullptr;
  return Crl(PEM_read_X509_CRL(file.get(), nullptr, nullptr, nullptr));
}

}  // namespace

ClientCrlWatch::ClientCrlWatch(std::filesystem::path crl,
                               std::filesystem::path client_ca)
    : crl_(std::move(crl)), client_ca_(std::move(client_ca)) {}

std::string ClientCrlWatch::refresh(SSL_CTX* context) {
  struct stat status {};
  const bool exists = ::stat(crl_.c_str(), &status) == 0;
  const ino_t inode = exists ? status.st_ino : 0;
  if (inode == inode_ &&
      (!exists ||
       (status.st_size == size_ && status.st_mtim.tv_sec == modified_.tv_sec &&
        status.st_mtim.tv_nsec == modified_.tv_nsec)))
    return "";
  inode_ = inode;
  size_ = exists ? status.st_size : 0;
  modified_ = exists ? status.st_mtim : timespec{};

  Store store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), client_ca_.c_str()) != 1) {
    return "client CRL " + crl_.string() +
           " not applied: cannot load the client CA: " +
           describe_openssl_error();
  }
  std::string line;
  if (exists) {
    const Crl crl = read_crl(crl_);
    if (!crl)
      return "client CRL " + crl_.string() +
             " not applied: it does not parse: " + describe_openssl_error();
    // Signed by one of the client CAs, or it would revoke nothing of theirs.
    bool signed_by_ca = false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (ca && X509_CRL_verify(crl.get(), X509_get0_pubkey(ca)) == 1)
        signed_by_ca = true;
    }
    ERR_clear_error();
    if (!signed_by_ca)
      return "client CRL " + crl_.string() + " not applied: the client CA " +
             client_ca_.string() + " did not sign it";
    if (X509_STORE_add_crl(store.get(), crl.get()) != 1)
      return "client CRL " + crl_.string() +
             " not applied: " + describe_openssl_error();
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    line = "client CRL " + crl_.string() +
           " applied: " + std::to_string(sk_X509_REVOKED_num(revoked)) +
           " revoked certificates";
  } else {
    line = "client CRL " + crl_.string() + " gone: no certificate is revoked";
  }
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context),
                     accept_without_crl);
  // The context takes the store and frees the one it had; handshakes in
  // progress verify within one call on this thread, so none holds it.
  SSL_CTX_set_cert_store(context, store.release());
  // A resumed session skips verification: the sessions of before are
  // dropped, and new ticket keys make the tickets of before unreadable.
  SSL_CTX_flush_sessions(context, LONG_MAX);
  unsigned char keys[80];
  if (RAND_bytes(keys, sizeof keys) != 1 ||
      SSL_CTX_set_tlsext_ticket_keys(context, keys, sizeof keys) != 1)
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  return line;
}

}  // namespace brax::server
