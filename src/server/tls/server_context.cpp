#include "server/tls/server_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

#include "common/fatal.h"
#include "common/openssl_error.h"
#include "server/tls/certificates.h"

namespace brax::server {
namespace {

// The connection's slot for the name its hello asked for: the name's index
// plus one, so that an empty slot (null) means none.
int requested_name_slot() {
  static const int slot =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// The host name of a server_name extension's body, lower case; "" when it
// carries none. The body is a ServerNameList: its two-byte length, then
// entries of a one-byte name type (0: host_name), a two-byte length and the
// name; clients send one host_name.
std::string host_name_in(const unsigned char* data, std::size_t size) {
  if (size < 5) return "";
  const std::size_t list = (std::size_t{data[0]} << 8) | data[1];
  const std::size_t length = (std::size_t{data[3]} << 8) | data[4];
  if (list + 2 != size || data[2] != TLSEXT_NAMETYPE_host_name ||
      length + 5 > size)
    return "";
  std::string name(reinterpret_cast<const char*>(data + 5), length);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
}

int note_requested_name(SSL* ssl, int*, void* argument) {
  const auto& names = *static_cast<const std::vector<std::string>*>(argument);
  SSL_set_ex_data(ssl, requested_name_slot(), nullptr);
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) !=
      1)
    return SSL_CLIENT_HELLO_SUCCESS;
  const std::string name = host_name_in(data, size);
  const auto found = std::find(names.begin(), names.end(), name);
  if (!name.empty() && found != names.end())
    SSL_set_ex_data(ssl, requested_name_slot(),
                    reinterpret_cast<void*>(static_cast<std::uintptr_t>(
                        found - names.begin() + 1)));
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

void note_requested_names(SSL_CTX* context,
                          const std::vector<std::string>* names) {
  if (requested_name_slot() < 0)
    fatal_stop(kUnexpectedFailure, "SSL_get_ex_new_index");
  SSL_CTX_set_client_hello_cb(context, note_requested_name,
                              const_cast<std::vector<std::string>*>(names));
}

std::optional<std::size_t> requested_name(SSL* ssl) {
  const auto noted = reinterpret_cast<std::uintptr_t>(
      SSL_get_ex_data(ssl, requested_name_slot()));
  if (noted == 0) return std::nullopt;
  return static_cast<std::size_t>(noted - 1);
}

void configure_server_context(SSL_CTX* context,
                              const std::filesystem::path& certificate,
                              const std::filesystem::path& key,
                              const std::filesystem::path& client_ca) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
    fatal_stop(kUnexpectedFailure, "SSL_CTX_set_min_proto_version");
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_check_private_key(context) != 1)
    fatal_stop("Failed to load the server certificate and key",
               describe_openssl_error() +
                   "; check the files given or the state directory's "
                   "server.pem and server-key.pem");
  if (client_ca.empty()) return;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(context, client_ca.c_str(), nullptr) != 1)
    fatal_stop("Failed to load the client CA " + client_ca.string(),
               describe_openssl_error());
  SSL_CTX_set_client_CA_list(context, names);
  // Asked for, and verified when given, but not required in the handshake:
  // the health probes answer without one (a load balancer has none), and
  // the listener refuses every other route to a client that gave none,
  // before reading its body.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Resumed sessions keep the identity they were verified with; the context
  // id keeps them from being resumed by another server's context.
  static constexpr unsigned char kSessionContext[] = "brax_server";
  SSL_CTX_set_session_id_context(context, kSessionContext,
                                 sizeof kSessionContext - 1);
}

bool presents_operator(SSL* ssl) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return false;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int i =
           X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
       i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) {
    const ASN1_STRING* unit =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    const std::string_view text(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(unit)),
        static_cast<std::size_t>(ASN1_STRING_length(unit)));
    if (text == kOperatorUnit) return true;
  }
  return false;
}

std::optional<std::string> peer_identity(SSL* ssl, std::string* error) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return std::string();
  std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()),
                                                 BIO_free);
  if (!text ||
      X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                         XN_FLAG_RFC2253) < 0) {
    *error = "the client certificate's subject cannot be printed: " +
             describe_openssl_error();
    return std::nullopt;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(text.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace brax::server
