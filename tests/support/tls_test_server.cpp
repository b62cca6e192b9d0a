/*
 * Runs a small HTTPS server for tests on one background thread. The constructor opens the
 * listeners and starts run, which waits for connections and passes them one at a time to serve.
 * serve takes a scripted reply if one is queued, reads the request, records it, then writes the
 * reply and ends the connection in the way the reply asks for. mutex_ guards the queue, the
 * responder, the recorded requests and the state used for stopping. The destructor wakes the
 * thread through a pipe and joins it before releasing the sockets and the context.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace brax::testing {
namespace {

constexpr char kDefaultReply[] =
    "HTTP/1.1 500 No scripted reply\r\nContent-Length: 0\r\n\r\n";

SSL_CTX* as_context(void* context) { return static_cast<SSL_CTX*>(context); }

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("TLS test server: " + what);
}

SSL_CTX* make_context(const PemPair& pair) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  require(context != nullptr, "SSL_CTX_new failed");
  BIO* certificate_bio = BIO_new_mem_buf(
      pair.certificate.data(), static_cast<int>(pair.certificate.size()));
  X509* certificate =
      PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
  BIO_free(certificate_bio);
  BIO* key_bio = BIO_new_mem_buf(pair.private_key.data(),
                                 static_cast<int>(pair.private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  require(certificate != nullptr && key != nullptr, "cannot read PEM");
  // The context takes its own references to the certificate and key, so the local ones are freed
  // below.
  require(SSL_CTX_use_certificate(context, certificate) == 1 &&
              SSL_CTX_use_PrivateKey(context, key) == 1,
          "cannot use certificate");
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

// A listening socket on the loopback address of `family`; -1 when the port
// is taken or the family is unavailable.
int listen_on(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order and needs htonl, while in6addr_loopback is already in
    // network order.
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return storage.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// The announced body length of a request head (0 when absent).
std::size_t content_length(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The leading newline ties the match to the start of a header line, so "x-content-length:" does
  // not count.
  std::size_t at = head.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The search text is 16 characters long, so parsing starts just after the colon. strtoull skips
  // the space and stops at the carriage return: "Content-Length: 12" gives 12.
  return std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

// Reads the head up to its blank line, then as many bytes as it announces;
// with `first_record_only`, only the first record.
void read_request(SSL* ssl, ReceivedRequest& request,
                  bool first_record_only = false) {
  std::vector<char> buffer(65536);
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || request.raw.size() < wanted) {
    std::size_t received = 0;
    // One SSL_read_ex call returns data from at most one record, and the buffer is larger than the
    // 16384 bytes a record may hold, so each successful call adds one entry to record_ends. A
    // closed or failed connection leaves the bytes read so far.
    if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &received) != 1) return;
    request.raw.append(buffer.data(), received);
    request.record_ends.push_back(request.raw.size());
    if (first_record_only) return;
    // With the blank line found at 96 and a Content-Length of 20, wanted becomes 96 + 4 + 20 =
    // 120. Without that header it is just the size of the head.
    std::size_t blank = request.raw.find("\r\n\r\n");
    if (wanted == std::string::npos && blank != std::string::npos)
      wanted = blank + 4 + content_length(request.raw.substr(0, blank + 2));
  }
}

bool write_all(SSL* ssl, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &written) !=
        1)
      return false;
    done += written;
  }
  return true;
}

}  // namespace

std::string ReceivedRequest::head() const {
  std::size_t blank = raw.find("\r\n\r\n");
  return blank == std::string::npos ? raw : raw.substr(0, blank + 4);
}

std::string ReceivedRequest::body() const { return raw.substr(head().size()); }

// For a 100-byte head, record ends of 100 and 120 give true, while a single record ending at 120
// gives false.
bool ReceivedRequest::head_in_own_records() const {
  return std::find(record_ends.begin(), record_ends.end(), head().size()) !=
         record_ends.end();
}

TlsTestServer::TlsTestServer(ServerCertificate certificate) {
  // A client that hangs up early must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  context_ = make_context(TestPki::instance().server(certificate));
  // The same port on both loopback addresses, so "localhost", "127.0.0.1"
  // and "::1" all reach this server.
  for (int attempt = 0; attempt < 50 && ipv4_fd_ < 0; ++attempt) {
    // The kernel picks a free IPv6 port, and IPv4 then tries the same number. If that is taken,
    // the next attempt starts over with a new port.
    ipv6_fd_ = listen_on(AF_INET6, 0);
    if (ipv6_fd_ < 0) break;
    ipv4_fd_ = listen_on(AF_INET, bound_port(ipv6_fd_));
    if (ipv4_fd_ < 0) {
      ::close(ipv6_fd_);
      ipv6_fd_ = -1;
    }
  }
  // When IPv6 is unavailable or all 50 attempts failed, the server listens on IPv4 alone and
  // ipv6_fd_ is -1.
  if (ipv4_fd_ < 0) ipv4_fd_ = listen_on(AF_INET, 0);
  require(ipv4_fd_ >= 0, "cannot listen on 127.0.0.1");
  port_ = bound_port(ipv4_fd_);
  int wake[2];
  require(::pipe2(wake, O_CLOEXEC) == 0, "pipe failed");
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  // The thread starts last because run reads the sockets and the wake pipe set above.
  thread_ = std::thread([this] { run(); });
}

void TlsTestServer::require_client_certificate() {
  // The context is shared with the serving thread, which only reads it when
  // a connection comes; the tests call this before they run a client.
  std::lock_guard<std::mutex> lock(mutex_);
  SSL_CTX* context = as_context(context_);
  const std::string authority = TestPki::instance().client_ca_file().string();
  require(
      SSL_CTX_load_verify_locations(context, authority.c_str(), nullptr) == 1,
      "cannot load the client CA");
  SSL_CTX_set_client_CA_list(context,
                             SSL_load_client_CA_file(authority.c_str()));
  // An SSL object takes over these settings when it is created, so a connection already being
  // served keeps its old ones.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     nullptr);
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Shutting the socket down ends a read or write that blocks the serving thread. serve closes
    // the descriptor under the same lock, so this cannot hit a reused number.
    if (connection_fd_ >= 0) ::shutdown(connection_fd_, SHUT_RDWR);
  }
  (void)!::write(wake_write_, "x", 1);
  thread_.join();
  for (int fd : {ipv4_fd_, ipv6_fd_, wake_read_, wake_write_})
    if (fd >= 0) ::close(fd);
  SSL_CTX_free(as_context(context_));
}

void TlsTestServer::reply_with(std::string raw, ReplyEnd end) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back({std::move(raw), end});
}

void TlsTestServer::reply_with(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

void TlsTestServer::respond_with(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<ReceivedRequest> TlsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::map<std::string, std::string> TlsTestServer::client_environment() const {
  return {{"BRAX_SERVER_HOST", "localhost"},
          {"BRAX_SERVER_PORT", std::to_string(port_)},
          {"SSL_CERT_FILE", ca_file().string()}};
}

// serve calls this before the handshake, so a connection whose handshake fails uses up its
// scripted reply too.
bool TlsTestServer::next_scripted(ScriptedReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (replies_.empty()) return false;
  reply = std::move(replies_.front());
  replies_.pop_front();
  return true;
}

// The wake byte is left unread in the pipe, so the poll in run sees it as well and ends the loop.
void TlsTestServer::wait_until_stopped() const {
  pollfd entry{wake_read_, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

void TlsTestServer::run() {
  for (;;) {
    pollfd fds[3] = {
        {wake_read_, POLLIN, 0}, {ipv4_fd_, POLLIN, 0}, {ipv6_fd_, POLLIN, 0}};
    // The IPv6 entry comes last so that a count of 2 leaves it out.
    if (::poll(fds, ipv6_fd_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
      int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
}

void TlsTestServer::serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checking stopping_ and storing fd under one lock means that the destructor either finds the
    // descriptor to shut down or this connection is dropped here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connection_fd_ = fd;
  }
  ScriptedReply reply;
  bool scripted = next_scripted(reply);
  ReceivedRequest request;
  // ssl stays null for a close during the handshake; SSL_free accepts that.
  SSL* ssl = nullptr;
  if (scripted && reply.end == ReplyEnd::kCloseMidHandshake) {
    char hello[4096];
    (void)!::recv(fd, hello, sizeof hello, 0);
  } else {
    ssl = SSL_new(as_context(context_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      request.handshake_completed = true;
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (name != nullptr) request.server_name = name;
      read_request(ssl, request,
                   scripted && reply.end == ReplyEnd::kCloseWhileReceiving);
    }
    // OpenSSL keeps its error queue per thread, so entries left by this connection would still be
    // there for the next one.
    ERR_clear_error();
  }
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Connections whose handshake failed are recorded as well, with handshake_completed false and
    // raw empty.
    requests_.push_back(request);
    responder = responder_;
  }
  // The copied responder is called without the lock, so it may itself call reply_with or requests
  // without a deadlock.
  if (request.handshake_completed) {
    if (!scripted)
      reply = responder ? responder(request) : ScriptedReply{kDefaultReply};
    if (reply.end == ReplyEnd::kCloseWhileReceiving) {
      // Unread data at close makes the kernel answer with a reset.
      SSL_free(ssl);
      std::lock_guard<std::mutex> lock(mutex_);
      ::close(fd);
      connection_fd_ = -1;
      return;
    }
    // An endless reply stops when a write fails, because the client went away or the destructor
    // shut the socket down.
    bool open = write_all(ssl, reply.raw);
    while (open && !reply.endless.empty()) open = write_all(ssl, reply.endless);
    if (reply.end == ReplyEnd::kCloseNotify) SSL_shutdown(ssl);
    // While stalled, the single serving thread accepts no further connection until the destructor
    // runs.
    if (reply.end == ReplyEnd::kStall) wait_until_stopped();
  }
  SSL_free(ssl);  // sends nothing: the closure alert came from SSL_shutdown
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd);
  connection_fd_ = -1;
}

}  // namespace brax::testing
