#include "fun_http_request/tls_connection.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "common/fatal.h"
#include "common/openssl_error.h"
#include "fun_http_request/settings.h"
#include "fun_http_request/tcp_connect.h"
#include "fun_http_request/trust_store.h"

namespace brax {
namespace {

constexpr std::string_view kConnectorFailed = "Failed to create TLS connector";
constexpr std::string_view kHandshakeFailed = "TLS handshake failed";

// The context's options and mode, spelled out instead of taken from the
// library's defaults: the client's handshake (no SSLv3, no compression,
// padding, the interoperability workarounds) stays the same on every OpenSSL 3
// build it meets. The asserted values catch a library whose headers regroup
// or renumber a flag, which would otherwise change the handshake silently.
constexpr std::uint64_t kContextOptions =
    SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
    SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_TLSEXT_PADDING;
static_assert(kContextOptions == 0x82020050);
constexpr long kContextMode = SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS;
static_assert(kContextMode == 0x17);
constexpr char kCipherList[] =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What the socket BIO saw last, so a failure report can say why.
struct SocketState {
  int fd = -1;
  bool end_of_input = false;
  bool timed_out = false;
  int last_errno = 0;
  // The server asked for a client certificate and we had none to give.
  bool certificate_requested = false;
  // A byte of the reply has arrived: the server took the request.
  bool reply_started = false;
};

constexpr std::string_view kClientCertificateHint =
    "the server asks for a client certificate; BRAX_CLIENT_CERT and "
    "BRAX_CLIENT_KEY name the certificate and key files to present";

// Called during the handshake when the server asks for a certificate and
// none is set: we note it, and go on without one (return 0).
int note_certificate_request(SSL* ssl, X509**, EVP_PKEY**) {
  static_cast<SocketState*>(BIO_get_data(SSL_get_rbio(ssl)))
      ->certificate_requested = true;
  return 0;
}

// A server that requires a certificate refuses a client without one in ways
// that do not say so plainly: an alert after the handshake (TLS 1.3), a
// handshake failure (TLS 1.2), or a closed connection under our request.
// When it asked for one and the connection failed before any reply, and not
// by a time-out, the report gets a hint line that says what to set; else
// `hint`, when there is one.
[[noreturn]] void connection_failed(std::string_view message,
                                    const std::string& cause,
                                    const SocketState& state,
                                    std::optional<std::string> hint = {}) {
  if (state.certificate_requested && !state.reply_started && !state.timed_out)
    hint = std::string(kClientCertificateHint);
  if (hint) fatal_stop(message, cause, *hint);
  fatal_stop(message, cause);
}

void init_openssl() {
  static const bool initialised =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                       nullptr) == 1;
  static_assert((OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT) ==
                0x280000);
  if (!initialised) fatal_stop(kConnectorFailed, describe_openssl_error());
}

// Record I/O goes through send(MSG_NOSIGNAL) so that writing to a connection
// the server has dropped fails with EPIPE instead of raising SIGPIPE. The
// socket's SO_RCVTIMEO/SO_SNDTIMEO turn a stalled peer into EAGAIN, which
// is reported as a time-out rather than retried.
int socket_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t sent =
        ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) state->timed_out = true;
    return -1;
  }
}

int socket_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t received =
        ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
    if (received == 0) state->end_of_input = true;
    if (received >= 0) return static_cast<int>(received);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) state->timed_out = true;
    return -1;
  }
}

// BIO_CTRL_EOF lets OpenSSL tell a TCP close apart from an I/O error; it then
// reports a close without closure alert as "unexpected eof while reading".
long socket_control(BIO* bio, int command, long, void*) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state->end_of_input ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* created =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brax socket");
    if (created == nullptr || BIO_meth_set_write(created, socket_write) != 1 ||
        BIO_meth_set_read(created, socket_read) != 1 ||
        BIO_meth_set_ctrl(created, socket_control) != 1)
      fatal_stop(kHandshakeFailed, describe_openssl_error());
    return created;
  }();
  return method;
}

ContextPtr create_context() {
  init_openssl();
  ContextPtr context(SSL_CTX_new(TLS_method()));
  if (!context) fatal_stop(kConnectorFailed, describe_openssl_error());
  SSL_CTX_set_options(context.get(), kContextOptions);
  SSL_CTX_set_mode(context.get(), kContextMode);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1 ||
      SSL_CTX_set_cipher_list(context.get(), kCipherList) != 1)
    fatal_stop(kConnectorFailed, describe_openssl_error());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // Extra CA locations are a best effort: one that fails to load is skipped.
  const TrustStore& store = probe_trust_store();
  if (store.ca_file)
    SSL_CTX_load_verify_locations(context.get(), store.ca_file->c_str(),
                                  nullptr);
  for (const std::string& directory : store.ca_directories)
    SSL_CTX_load_verify_locations(context.get(), nullptr, directory.c_str());
  ERR_clear_error();
  const auto files = client_certificate_files();
  if (!files) {
    // None to present: a server that asks for one is noted for the report.
    SSL_CTX_set_client_cert_cb(context.get(), note_certificate_request);
  } else {
    // A missing or unusable certificate file is the user's to fix, not one
    // to skip: without it the server refuses the handshake with less to go
    // on.
    if (SSL_CTX_use_certificate_chain_file(context.get(),
                                           files->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), files->key.c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
      fatal_stop(kConnectorFailed, "client certificate " + files->certificate +
                                       " with key " + files->key + ": " +
                                       describe_openssl_error());
  }
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), 0) != 1)
    fatal_stop(kConnectorFailed, describe_openssl_error());
  return context;
}

// The host's address bytes when it is an IPv4 or IPv6 literal.
std::string ip_literal_bytes(const std::string& host) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1)
    return std::string(reinterpret_cast<char*>(bytes), 4);
  if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1)
    return std::string(reinterpret_cast<char*>(bytes), 16);
  return {};
}

// A host name travels as the server name and must match the certificate's
// names; an address literal sends no name and must match its IP entries.
void expect_server_identity(SSL* ssl, const std::string& host) {
  std::string address = ip_literal_bytes(host);
  if (address.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    fatal_stop(kHandshakeFailed, describe_openssl_error());
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(parameters,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int status =
      address.empty()
          ? X509_VERIFY_PARAM_set1_host(parameters, host.data(), host.size())
          : X509_VERIFY_PARAM_set1_ip(
                parameters, reinterpret_cast<unsigned char*>(address.data()),
                address.size());
  if (status != 1) fatal_stop(kHandshakeFailed, describe_openssl_error());
}

std::string timed_out_text() {
  return "timed out waiting for the server (" +
         std::to_string(io_timeout_seconds()) + " s)";
}

// The cause of a failed SSL call: a time-out, OpenSSL's queue, or the socket
// error behind it.
std::string describe_failure(SSL* ssl, int status, const SocketState& state) {
  int error = SSL_get_error(ssl, status);
  const bool queued = openssl_error_pending();
  const std::string queue = queued ? describe_openssl_error() : "";
  if (state.timed_out) return timed_out_text();
  if (queued) return queue;
  if (error == SSL_ERROR_SYSCALL && state.last_errno != 0)
    return describe_os_error(state.last_errno);
  if (error == SSL_ERROR_SYSCALL) return "the server closed the connection";
  return "TLS error " + std::to_string(error);
}

}  // namespace

struct TlsStream::Connection {
  Socket socket;
  SocketState state;
  SslPtr ssl;  // declared last, so it is freed before the socket closes
};

TlsStream::TlsStream(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
// No SSL_shutdown: the reply has been read and the request said
// "Connection: close", so the closure alert would only cost a write.
TlsStream::~TlsStream() = default;

std::size_t TlsStream::read(std::span<std::uint8_t> into) {
  assert(!into.empty());
  SSL* ssl = connection_->ssl.get();
  ERR_clear_error();
  std::size_t received = 0;
  int status = SSL_read_ex(ssl, into.data(), into.size(), &received);
  SocketState& state = connection_->state;
  if (status == 1) {
    state.reply_started = true;
    return received;
  }
  // Only the closure alert is a clean end. A bare TCP close arrives as
  // SSL_ERROR_SSL (unexpected eof): without the alert a truncated reply
  // could not be told from a complete one.
  if (SSL_get_error(ssl, status) == SSL_ERROR_ZERO_RETURN) return 0;
  connection_failed(kUnexpectedFailure, describe_failure(ssl, status, state),
                    state);
}

void TlsStream::write_all(ByteView bytes, std::string_view failure_message) {
  SSL* ssl = connection_->ssl.get();
  while (!bytes.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    int status = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
    if (status != 1 || written == 0)
      connection_failed(failure_message,
                        describe_failure(ssl, status, connection_->state),
                        connection_->state);
    bytes = bytes.subspan(written);
  }
}

TlsStream connect_to_server() {
  std::string host = server_host();
  auto connection = std::make_unique<TlsStream::Connection>();
  connection->socket = connect_tcp(host, server_port(), io_timeout_seconds());
  connection->state.fd = connection->socket.get();

  ContextPtr context = create_context();
  connection->ssl.reset(SSL_new(context.get()));
  if (!connection->ssl) fatal_stop(kHandshakeFailed, describe_openssl_error());
  context.reset();  // the connection object keeps its own reference
  SSL* ssl = connection->ssl.get();
  expect_server_identity(ssl, host);

  BIO* bio = BIO_new(socket_method());
  if (bio == nullptr) fatal_stop(kHandshakeFailed, describe_openssl_error());
  BIO_set_data(bio, &connection->state);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);

  ERR_clear_error();
  int status = SSL_connect(ssl);
  if (status != 1) {
    std::string cause = describe_failure(ssl, status, connection->state);
    cause += "; certificate verification: ";
    cause += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    connection_failed(kHandshakeFailed, cause, connection->state,
                      unreadable_ca_file_hint());
  }
  return TlsStream(std::move(connection));
}

}  // namespace brax
