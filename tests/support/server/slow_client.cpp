/*
 * Opens a raw TCP connection to the server, with TLS on top if asked, sends an unfinished request
 * and then stays silent. Whether the server hangs up is judged on the socket itself, beneath TLS,
 * so the same check serves connections with and without a handshake.
 */
#include "support/server/slow_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brax::server::testing {

struct SlowClient::Connection {
  ~Connection() {
    // The TLS state is freed before the descriptor it uses is closed. Either may be unset when the
    // constructor returned early.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  SSL* ssl = nullptr;
};

namespace {

// One context serves all clients and is made on first use; initialisation of a function's static
// is thread-safe.
SSL_CTX* unverifying_context() {
  static SSL_CTX* context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  return context;
}

}  // namespace

SlowClient::SlowClient(int port, bool handshake,
                       const std::string& partial_request)
    : connection_(std::make_unique<Connection>()) {
  connection_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connection_->fd < 0 ||
      ::connect(connection_->fd, reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return;
  }
  // Without a handshake partial_request is not sent: the server sees a connection that says
  // nothing.
  if (!handshake) return;
  connection_->ssl = SSL_new(unverifying_context());
  SSL_set_fd(connection_->ssl, connection_->fd);
  if (SSL_connect(connection_->ssl) != 1 ||
      SSL_write(connection_->ssl, partial_request.data(),
                static_cast<int>(partial_request.size())) <= 0)
    ADD_FAILURE() << "TLS handshake or write failed";
}

SlowClient::~SlowClient() = default;
SlowClient::SlowClient(SlowClient&&) noexcept = default;
SlowClient& SlowClient::operator=(SlowClient&&) noexcept = default;

bool SlowClient::closed_by_server(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char scratch[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd readable{connection_->fd, POLLIN, 0};
    // Waiting in steps of 100 ms gets the deadline checked again, so the call may overrun the
    // limit by up to about one step.
    if (::poll(&readable, 1, 100) <= 0) continue;
    // Whatever arrives (a closure alert, a reply) is read past; only the
    // end of the stream counts.
    const ssize_t got = ::recv(connection_->fd, scratch, sizeof scratch, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (got <= 0) return true;
  }
  return false;
}

void raise_open_file_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A process may raise its soft limit as far as the hard one without privileges.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

}  // namespace brax::server::testing
