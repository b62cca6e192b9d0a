#include "server/http/http_listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/fatal.h"
#include "server/tls/certificates.h"

namespace brax::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// The read buffer holds a header block or a slice of a body; bodies are moved
// from it into their own string as they arrive.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// A body's string starts this large at most and then doubles, never past the
// declared length or the limit: a client that declares a large body and sends
// little costs only what it sent, and one that sends a body of unknown length
// up to the limit (a power of two by default) costs the limit once, not the
// next doubling past it. A power of two for that reason.
constexpr std::size_t kFirstReserve = 64 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long the rest of a refused request is read and dropped (see linger).
constexpr auto kLingerTime = std::chrono::seconds(5);

// A request body kept up to `limit` bytes. Past the limit the bytes are
// counted and dropped, so the request can still be answered with 413 on an
// orderly connection; past twice the limit the read fails (the client is not
// listening, and draining it further would only cost time).
struct LimitedBody {
  struct value_type {
    std::string text;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool over_limit() const { return received > limit; }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Runs while the header block is parsed, before the route (and so the
    // limit) is known; the limit is applied as bytes arrive.
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length)
        declared_ = static_cast<std::size_t>(
            std::min<std::uint64_t>(*length, SIZE_MAX));
      body_.text.reserve(length ? std::min(declared_, kFirstReserve)
                                : kFirstReserve);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t size = net::buffer_size(buffers);
      body_.received += size;
      if (body_.received > 2 * body_.limit) {
        ec = http::error::body_limit;
        return 0;
      }
      if (body_.over_limit()) {
        std::string().swap(body_.text);
        return size;
      }
      const std::size_t needed = body_.text.size() + size;
      if (needed > body_.text.capacity()) {
        std::uint64_t ceiling = body_.limit;
        if (declared_ != 0)
          ceiling = std::min<std::uint64_t>(ceiling, declared_);
        const std::size_t grown =
            std::min<std::uint64_t>(std::max(needed, body_.text.capacity() * 2),
                                    std::max<std::uint64_t>(needed, ceiling));
        body_.text.reserve(grown);
      }
      for (const auto buffer : beast::buffers_range_ref(buffers))
        body_.text.append(static_cast<const char*>(buffer.data()),
                          buffer.size());
      return size;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;
  };
};

using Request = http::request<LimitedBody>;
using Response = http::response<http::string_body>;

// The subject of the client's verified certificate, "CN=a,O=b" style.
std::string peer_identity(SSL* ssl) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()),
                                                 BIO_free);
  if (!text ||
      X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                         XN_FLAG_RFC2253) < 0)
    fatal_stop(kUnexpectedFailure,
               "X509_NAME_print_ex: " + describe_openssl_error());
  char* data = nullptr;
  const long size = BIO_get_mem_data(text.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string milliseconds_text(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

struct ListenerState {
  ListenerState(ListenerSettings listener_settings,
                std::map<std::string, Route> table)
      : settings(std::move(listener_settings)),
        routes(std::move(table)),
        tls(ssl::context::tls_server),
        acceptor(events),
        accept_pause(events),
        request_threads(static_cast<std::size_t>(settings.request_threads)) {
    for (const auto& [path, route] : routes)
      other_max_body = std::min(other_max_body, route.max_body);
  }

  void set_up_tls();
  void accept();
  void log(const std::string& line) const {
    if (settings.log_requests) std::printf("%s\n", line.c_str());
  }

  const ListenerSettings settings;
  const std::map<std::string, Route> routes;
  // Bodies sent to other paths are read (and dropped) up to this size, so
  // their 404 reaches the client.
  std::size_t other_max_body = 4096;
  // Declared before the event loop: connections still queued in it when it
  // is destroyed count themselves out here.
  std::atomic<int> connections{0};
  net::io_context events;
  ssl::context tls;
  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  net::thread_pool request_threads;
};

// One client connection, from its handshake to its close. Every step runs on
// the event thread except a route's answer, which runs on a request thread
// and posts its reply back.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ListenerState& listener, tcp::socket socket)
      : listener_(listener), stream_(std::move(socket), listener.tls) {
    error_code ignored;
    const tcp::endpoint peer =
        beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored);
    peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    ++listener_.connections;
  }
  ~Connection() { --listener_.connections; }

  void start() {
    deadline(listener_.settings.handshake_timeout);
    stream_.async_handshake(
        ssl::stream_base::server,
        [self = shared_from_this()](error_code ec) { self->on_handshake(ec); });
  }

 private:
  void deadline(std::chrono::milliseconds duration) {
    beast::get_lowest_layer(stream_).expires_after(duration);
  }

  void on_handshake(error_code ec) {
    if (ec) {
      listener_.log(
          "refused " + peer_ + ": " +
          (ec == beast::error::timeout
               ? "no TLS handshake within " +
                     milliseconds_text(listener_.settings.handshake_timeout)
               : "TLS handshake failed: " + ec.message()));
      return;
    }
    identity_ = peer_identity(stream_.native_handle());
    read_header();
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's own reader enforces each route's limit.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    deadline(listener_.settings.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) {
          self->on_header(ec);
        });
  }

  void on_header(error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == ssl::error::stream_truncated)
      return;  // the client left between requests
    if (ec == beast::error::timeout) {
      if (answered_ == 0)
        listener_.log("refused " + peer_ + ": no request header within " +
                      milliseconds_text(listener_.settings.header_timeout));
      return;
    }
    if (ec == http::error::header_limit)
      return refuse(431, "The request header block is larger than " +
                             std::to_string(kHeaderLimit) + " bytes");
    if (ec) return refuse(400, "Malformed request: " + ec.message());

    const Request& request = parser_->get();
    target_ = std::string(request.target());
    method_ = std::string(request.method_string());
    const auto found = request.method() == http::verb::post
                           ? listener_.routes.find(target_)
                           : listener_.routes.end();
    route_ = found == listener_.routes.end() ? nullptr : &found->second;
    LimitedBody::value_type& body = parser_->get().body();
    body.limit = route_ ? route_->max_body : listener_.other_max_body;
    // Too far over to drain: answer now and close.
    if (const auto length = parser_->content_length();
        length && *length > 2 * body.limit)
      return refuse_too_large();
    if (parser_->is_done()) return answer();
    deadline(listener_.settings.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(error_code ec) {
    if (ec == beast::error::timeout) {
      listener_.log("refused " + peer_ + ": " + method_ + " " + target_ +
                    ": no whole body within " +
                    milliseconds_text(listener_.settings.body_timeout));
      return;
    }
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) {
      listener_.log("refused " + peer_ + ": " + method_ + " " + target_ +
                    ": body cut off: " + ec.message());
      return;
    }
    answer();
  }

  void answer() {
    if (!route_)
      return refuse(404,
                    "No such resource; the service answers POST /compile, "
                    "/status and /download");
    if (parser_->get().body().over_limit()) return refuse_too_large();
    beast::get_lowest_layer(stream_).expires_never();
    net::post(listener_.request_threads, [self = shared_from_this()] {
      Reply reply = self->route_->answer(self->parser_->get().body().text,
                                         self->identity_);
      std::string().swap(self->parser_->get().body().text);
      net::post(self->listener_.events,
                [self, reply = std::move(reply)]() mutable {
                  self->write(std::move(reply), self->parser_->keep_alive());
                });
    });
  }

  void refuse_too_large() {
    refuse(413, "The request body is larger than the limit of " +
                    std::to_string(parser_->get().body().limit) + " bytes");
  }

  void refuse(int status, const std::string& message) {
    listener_.log(
        "refused " + peer_ + ": " +
        (method_.empty() ? std::string("request") : method_ + " " + target_) +
        ": " + std::to_string(status) + " " + message);
    Reply reply = error_reply(status, message);
    reply.reason.clear();  // logged above, with the peer
    write(std::move(reply), false);
  }

  void write(Reply reply, bool keep_alive) {
    response_.emplace(static_cast<http::status>(reply.status), 11);
    response_->set(http::field::content_type, "application/json");
    response_->keep_alive(keep_alive);
    response_->body() = std::move(reply.body);
    response_->prepare_payload();
    status_ = reply.status;
    reason_ = std::move(reply.reason);
    deadline(listener_.settings.body_timeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  void on_written(error_code ec) {
    if (route_ && !method_.empty())
      listener_.log(method_ + " " + target_ + " " + std::to_string(status_) +
                    (reason_.empty() ? "" : ": " + reason_));
    ++answered_;
    const bool keep_alive = !ec && response_->keep_alive();
    response_.reset();
    if (ec) return;
    if (keep_alive) {
      method_.clear();
      target_.clear();
      route_ = nullptr;
      return read_header();
    }
    if (!parser_->is_done()) return linger();
    // The closure alert tells the client the reply is whole; the client's own
    // alert (or its TCP close) ends the wait.
    deadline(listener_.settings.handshake_timeout);
    stream_.async_shutdown([self = shared_from_this()](error_code) {});
  }

  // A refusal went out before the request was read to its end, so the client
  // may still be sending. Closing now would answer its data with a TCP reset,
  // and a reset makes the client's system drop the refusal unread; so the
  // rest is read and dropped until the client closes, for kLingerTime at
  // most. No closure alert: OpenSSL fails on data that follows its own.
  void linger() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(
        tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(
        buffer_.prepare(kReadBufferLimit),
        [self = shared_from_this()](error_code ec, std::size_t) {
          if (!ec) self->drain();
        });
  }

  ListenerState& listener_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<http::request_parser<LimitedBody>> parser_;
  std::optional<Response> response_;
  std::string peer_;
  std::string identity_;
  std::string method_;
  std::string target_;
  const Route* route_ = nullptr;
  int status_ = 0;
  std::string reason_;
  int answered_ = 0;
};

void ListenerState::set_up_tls() {
  SSL_CTX* context = tls.native_handle();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
    fatal_stop(kUnexpectedFailure, "SSL_CTX_set_min_proto_version");
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context,
                                         settings.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    fatal_stop("Failed to load the server certificate and key",
               describe_openssl_error() +
                   "; check the files given or the state directory's "
                   "server.pem and server-key.pem");
  if (settings.client_ca.empty()) return;
  STACK_OF(X509_NAME)* names =
      SSL_load_client_CA_file(settings.client_ca.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(context, settings.client_ca.c_str(),
                                    nullptr) != 1)
    fatal_stop("Failed to load the client CA " + settings.client_ca.string(),
               describe_openssl_error());
  SSL_CTX_set_client_CA_list(context, names);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     nullptr);
  // Resumed sessions keep the identity they were verified with; the context
  // id keeps them from being resumed by another server's context.
  static constexpr unsigned char kSessionContext[] = "brax_server";
  SSL_CTX_set_session_id_context(context, kSessionContext,
                                 sizeof kSessionContext - 1);
}

void ListenerState::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      log("accept failed: " + ec.message());
      accept_pause.expires_after(kAcceptRetry);
      accept_pause.async_wait([this](error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    if (connections >= settings.max_connections) {
      error_code ignored;
      log("refused " + socket.remote_endpoint(ignored).address().to_string() +
          ": at the limit of " + std::to_string(settings.max_connections) +
          " connections");
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(*this, std::move(socket))->start();
    }
    accept();
  });
}

}  // namespace

struct HttpListener::Impl : ListenerState {
  using ListenerState::ListenerState;
};

HttpListener::HttpListener(ListenerSettings settings,
                           std::map<std::string, Route> routes)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(routes))) {
  impl_->set_up_tls();
}

HttpListener::~HttpListener() {
  stop();
  impl_->request_threads.join();
}

int HttpListener::bind() {
  const ListenerSettings& settings = impl_->settings;
  const std::string where =
      settings.host + " port " + std::to_string(settings.port);
  error_code ec;
  tcp::resolver resolver(impl_->events);
  const auto endpoints = resolver.resolve(
      settings.host, std::to_string(settings.port),
      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    fatal_stop("Failed to listen on " + where,
               ec ? ec.message() : "the host has no address");
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same
  // port and take a share of the clients' requests.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    fatal_stop("Failed to listen on " + where,
               "the address is in use or not available: " + ec.message());
  return acceptor.local_endpoint().port();
}

void HttpListener::serve() {
  net::post(impl_->events, [this] { impl_->accept(); });
  impl_->events.run();
}

void HttpListener::stop() { impl_->events.stop(); }

bool is_loopback_host(const std::string& host) {
  net::io_context context;
  tcp::resolver resolver(context);
  error_code ec;
  const auto endpoints = resolver.resolve(host, "0", ec);
  if (ec || endpoints.empty()) return false;
  return std::all_of(endpoints.begin(), endpoints.end(), [](const auto& entry) {
    return entry.endpoint().address().is_loopback();
  });
}

}  // namespace brax::server
