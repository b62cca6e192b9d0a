#include "server/http/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/text.h"
#include "server/http/body_memory.h"
#include "server/http/host_check.h"
#include "server/http/limited_body.h"
#include "server/http/streamed_body.h"
#include "server/outcome.h"
#include "server/tls/client_crl.h"
#include "server/tls/server_context.h"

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
// How long the rest of a refused request is read and dropped (see linger).
constexpr auto kLingerTime = std::chrono::seconds(5);

using Request = http::request<LimitedBody>;
using Response = http::response<StreamedBody>;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;
using LocalStream = beast::basic_stream<net::local::stream_protocol>;

// Where a connection came in, which decides what it may ask.
enum class Entry {
  kTls,         // the service's port: every route, by certificate
  kControl,     // the control socket: operator's routes, by the kernel's word
  kMonitoring,  // plain HTTP on loopback: the routes marked monitoring
};

// The reason word a route's refusal is counted under.
std::string_view route_refusal(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 403:
      return "not_operator";
    case 404:
      return "unknown_job";
    case 409:
      return "not_ready";
    case 413:
      return "upload_too_large";
    case 429:
      return "too_many_jobs";
    case 503:
      return "unavailable";
    default:
      return status >= 500 ? "server_error" : "other";
  }
}

// The reason word of a refusal by the listener itself.
std::string_view listener_refusal(int status) {
  switch (status) {
    case 403:
      return "not_operator";
    case 404:
      return "no_route";
    case 413:
      return "body_too_large";
    case 415:
      return "not_json";
    case 421:
      return "wrong_host";
    case 431:
      return "header_too_large";
    case 503:
      return "body_memory";
    default:
      return "malformed_request";
  }
}

// "application/json", with any parameters: a browser sends such a body
// from another site's page only after asking (a CORS preflight, which gets
// no yes here), unlike a form's or text/plain.
bool is_json_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (type.ends_with(' ') || type.ends_with('\t')) type.remove_suffix(1);
  return beast::iequals(beast::string_view(type.data(), type.size()),
                        "application/json");
}

// One client connection, from its handshake (if any) to its close. Every
// step runs on the event thread except a route's answer, which runs on a
// request thread and posts its reply back.
template <typename Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <typename Socket>
  Connection(ListenerState& listener, Entry entry, Socket socket,
             std::string peer)
      : listener_(listener),
        entry_(entry),
        stream_(make_stream(std::move(socket), listener.tls)),
        peer_(std::move(peer)),
        opened_(std::chrono::steady_clock::now()) {
    ++listener_.connections;
    if (listener_.settings.metrics)
      listener_.settings.metrics->connection_opened();
  }
  ~Connection() {
    --listener_.connections;
    if (listener_.settings.metrics)
      listener_.settings.metrics->connection_closed();
  }

  // The target of the port it came in on, unless its hello names another.
  void serve_target(std::string target) { job_target_ = std::move(target); }

  void start() {
    if constexpr (kTls) {
      deadline(listener_.settings.handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                self->on_handshake(ec);
                              });
    } else {
      // The control socket's peer was checked at accept: an operator.
      operator_ = entry_ == Entry::kControl;
      read_header();
    }
  }

 private:
  template <typename Socket>
  static Stream make_stream(Socket socket, ssl::context& tls) {
    if constexpr (kTls)
      return Stream(std::move(socket), tls);
    else
      return Stream(std::move(socket));
  }

  auto shared() { return this->shared_from_this(); }

  void deadline(std::chrono::milliseconds duration) {
    beast::get_lowest_layer(stream_).expires_after(duration);
  }

  void on_handshake(error_code ec) {
    if constexpr (kTls) {
      if (ec) {
        listener_.count_refusal(0, ec == beast::error::timeout
                                       ? "handshake_timeout"
                                       : "handshake_failed");
        const std::string revoked = revoked_subject(stream_.native_handle());
        listener_.log(
            "refused " + peer_ + ": " +
            (ec == beast::error::timeout
                 ? "no TLS handshake within " +
                       duration_text(listener_.settings.handshake_timeout)
             : !revoked.empty()
                 ? "the certificate of " + revoked + " is revoked"
                 : "TLS handshake failed: " + ec.message()));
        return;
      }
      std::string error;
      std::optional<std::string> identity =
          peer_identity(stream_.native_handle(), &error);
      if (!identity) {
        listener_.count_refusal(0, "unprintable_identity");
        listener_.log("refused " + peer_ + ": " + error);
        return;
      }
      identity_ = std::move(*identity);
      certified_ =
          SSL_get0_peer_certificate(stream_.native_handle()) != nullptr;
      operator_ = presents_operator(stream_.native_handle());
      if (const std::optional<std::size_t> name =
              requested_name(stream_.native_handle()))
        job_target_ = listener_.settings.target_names[*name].second;
      read_header();
    }
  }

  // A certificate revoked since the connection's handshake (or its
  // session's) ends it at its next request.
  bool revoked_since() {
    if constexpr (kTls) {
      if (!certified_ || !listener_.crl_watch) return false;
      listener_.refresh_crl();
      return listener_.crl_watch->revokes(stream_.native_handle());
    }
    return false;
  }

  void read_header() {
    body_memory_.reset();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's own reader enforces each route's limit.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    deadline(listener_.settings.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == ssl::error::stream_truncated)
      return;  // the client left between requests
    if (ec == beast::error::timeout) {
      if (answered_ == 0) listener_.count_refusal(0, "header_timeout");
      if (answered_ == 0)
        listener_.log("refused " + peer_ + ": no request header within " +
                      duration_text(listener_.settings.header_timeout));
      return;
    }
    if (ec == http::error::header_limit)
      return refuse(431, "The request header block is larger than " +
                             std::to_string(kHeaderLimit) + " bytes");
    if (ec) return refuse(400, "Malformed request: " + ec.message());

    const Request& request = parser_->get();
    target_ = std::string(request.target());
    method_ = std::string(request.method_string());
    // A query string plays no part in which route answers.
    const auto found =
        listener_.routes.find(target_.substr(0, target_.find('?')));
    route_ = found == listener_.routes.end() || found->second.method != method_
                 ? nullptr
                 : &found->second;
    if (revoked_since())
      return refuse(403, "The certificate of " + identity_ + " is revoked",
                    "revoked");
    if (route_ && !served_here()) route_ = nullptr;
    // Who may ask is known from the header: a refusal reads no body.
    if (route_ && !allowed()) {
      if (route_->access == Access::kOperator)
        return refuse(403, "Only an operator may use " + target_);
      return refuse(403,
                    "This server requires a client certificate "
                    "(BRAX_CLIENT_CERT and BRAX_CLIENT_KEY)",
                    "no_certificate");
    }
    LimitedBody::value_type& body = parser_->get().body();
    body.limit = route_ ? route_->max_body : listener_.other_max_body;
    // Too far over to drain: answer now and close.
    const auto length = parser_->content_length();
    if (length && *length > 2 * body.limit) return refuse_too_large();
    if (parser_->is_done()) return answer();
    // Its share of the bodies held, before any of it is kept: the declared
    // length up to the limit, or the limit when it declares none.
    body_memory_ = listener_.body_memory.take(
        length ? std::min<std::uint64_t>(*length, body.limit) : body.limit);
    if (!body_memory_)
      return refuse(503, "The server holds its limit of " +
                             std::to_string(listener_.body_memory.limit()) +
                             " bytes of request bodies at once "
                             "(--max-body-memory); try again later");
    deadline(listener_.settings.body_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (ec == beast::error::timeout) {
      listener_.count_refusal(0, "body_timeout");
      listener_.log("refused " + peer_ + ": " + method_ + " " + target_ +
                    ": no whole body within " +
                    duration_text(listener_.settings.body_timeout));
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
    // No other site's page, and no name rebound to this server's address,
    // gets an answer or changes anything here. What anyone may GET (the
    // health checks) shows nothing private, and a load balancer asks for it
    // by whatever address it knows; the control socket is reached by no
    // browser and no name.
    const std::string_view host = header_value(http::field::host);
    const bool open_to_all =
        route_->access == Access::kAnyone && method_ == "GET";
    if (!open_to_all && entry_ != Entry::kControl &&
        !names_this_server(host, listener_.host_names))
      return refuse(421, "The Host header \"" + std::string(host) +
                             "\" does not name this server");
    if (method_ == "POST" &&
        !is_json_type(header_value(http::field::content_type)))
      return refuse(415, "A POST sends its body as application/json");
    beast::get_lowest_layer(stream_).expires_never();
    net::post(listener_.request_threads, [self = shared()] {
      // A request thread's boundary: whatever the route throws fails this
      // request alone.
      Reply reply;
      const Outcome answered = run_guarded("answering the request", [&] {
        reply = self->route_->answer(self->parser_->get().body().text,
                                     self->identity_, self->job_target_);
        return Outcome::success();
      });
      if (!answered.ok()) {
        reply = error_reply(500, "Internal server error");
        reply.reason = answered.reason();
      }
      std::string().swap(self->parser_->get().body().text);
      self->body_memory_.reset();
      net::post(self->listener_.events,
                [self, reply = std::move(reply)]() mutable {
                  self->write(std::move(reply), self->parser_->keep_alive());
                });
    });
  }

  // Whether this entry answers the route at all (404 otherwise): the
  // control socket has no client's routes, the monitoring listener only
  // its own.
  bool served_here() const {
    switch (entry_) {
      case Entry::kTls:
        return true;
      case Entry::kControl:
        return route_->access != Access::kClient;
      case Entry::kMonitoring:
        return route_->monitoring;
    }
    return false;
  }

  std::string_view header_value(http::field field) const {
    const beast::string_view value = parser_->get()[field];
    return std::string_view(value.data(), value.size());
  }

  bool allowed() const {
    // The monitoring listener answers its routes to whoever reaches it.
    if (entry_ == Entry::kMonitoring) return true;
    switch (route_->access) {
      case Access::kAnyone:
        return true;
      case Access::kClient:
        // Without client authentication every client is the one anonymous
        // client.
        return certified_ || listener_.settings.client_ca.empty() ||
               entry_ != Entry::kTls;
      case Access::kOperator:
        return operator_;
    }
    return false;
  }

  void refuse_too_large() {
    refuse(413, "The request body is larger than the limit of " +
                    std::to_string(parser_->get().body().limit) + " bytes");
  }

  void refuse(int status, const std::string& message,
              std::string_view reason = {}) {
    body_memory_.reset();  // what is left of the body is dropped
    listener_.count_refusal(status,
                            reason.empty() ? listener_refusal(status) : reason);
    listener_.log(
        "refused " + peer_ + ": " +
        (method_.empty() ? std::string("request") : method_ + " " + target_) +
        ": " + std::to_string(status) + " " + message);
    Reply reply = error_reply(status, message);
    reply.reason.clear();  // logged above, with the peer
    refused_ = true;       // and counted
    write(std::move(reply), false);
  }

  void write(Reply reply, bool keep_alive) {
    if (route_ && !refused_ && reply.status >= 400)
      listener_.count_refusal(reply.status, route_refusal(reply.status));
    response_.emplace(static_cast<http::status>(reply.status), 11);
    response_->set(http::field::content_type, reply.content_type);
    // What a browser reads: never cached, never framed, never sniffed.
    if (method_ == "GET") {
      response_->set(http::field::cache_control, "no-store");
      response_->set(http::field::x_frame_options, "DENY");
      response_->set("X-Content-Type-Options", "nosniff");
      response_->set("Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                     "frame-ancestors 'none'");
    }
    // Past its age or its number of requests a connection goes after this
    // reply; the client opens another, with a fresh handshake.
    if (answered_ + 1 >= listener_.settings.max_connection_requests ||
        std::chrono::steady_clock::now() - opened_ >=
            listener_.settings.max_connection_age)
      keep_alive = false;
    response_->keep_alive(keep_alive);
    response_->body() = std::move(reply.body);
    response_->prepare_payload();
    status_ = reply.status;
    reason_ = std::move(reply.reason);
    on_sent_ = std::move(reply.on_sent);
    deadline(listener_.settings.body_timeout);
    http::async_write(stream_, *response_,
                      [self = shared()](error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  void on_written(error_code ec) {
    if (route_ && !method_.empty())
      listener_.log(method_ + " " + target_ + " " + std::to_string(status_) +
                    (reason_.empty() ? "" : ": " + reason_) +
                    (ec ? " (reply cut off: " + ec.message() + ")" : ""));
    ++answered_;
    if (!ec && on_sent_) net::post(listener_.request_threads, on_sent_);
    on_sent_ = nullptr;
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
    // alert (or its TCP close) ends the wait. Without TLS the end of the
    // stream says it.
    if constexpr (kTls) {
      deadline(listener_.settings.handshake_timeout);
      stream_.async_shutdown([self = shared()](error_code) {});
    } else {
      error_code ignored;
      beast::get_lowest_layer(stream_).socket().shutdown(
          net::socket_base::shutdown_send, ignored);
    }
  }

  // A refusal went out before the request was read to its end, so the client
  // may still be sending. Closing now would answer its data with a TCP reset,
  // and a reset makes the client's system drop the refusal unread; so the
  // rest is read and dropped until the client closes, for kLingerTime at
  // most. No closure alert: OpenSSL fails on data that follows its own.
  void linger() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(
        net::socket_base::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadBufferLimit),
                            [self = shared()](error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  ListenerState& listener_;
  const Entry entry_;
  Stream stream_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<http::request_parser<LimitedBody>> parser_;
  // The body's share of --max-body-memory, held until the route is done
  // with the body (or the connection goes).
  std::optional<BodyMemory::Grant> body_memory_;
  std::optional<Response> response_;
  std::string peer_;
  const std::chrono::steady_clock::time_point opened_;
  std::string identity_;
  std::string job_target_;  // what its jobs build for; "" the host
  bool certified_ = false;  // presented a certificate the CA signed
  bool operator_ = false;
  bool refused_ = false;  // by the listener, and counted there
  std::string method_;
  std::string target_;
  const Route* route_ = nullptr;
  int status_ = 0;
  std::string reason_;
  std::function<void()> on_sent_;  // of the reply being written
  int answered_ = 0;
};

std::string peer_address(const tcp::socket& socket) {
  error_code ignored;
  const tcp::endpoint peer = socket.remote_endpoint(ignored);
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

void start_connection(ListenerState& listener, tcp::socket socket,
                      const std::string& target) {
  std::string peer = peer_address(socket);
  auto connection = std::make_shared<Connection<TlsStream>>(
      listener, Entry::kTls, std::move(socket), std::move(peer));
  connection->serve_target(target);
  connection->start();
}

void start_control_connection(ListenerState& listener,
                              net::local::stream_protocol::socket socket,
                              std::string peer) {
  std::make_shared<Connection<LocalStream>>(listener, Entry::kControl,
                                            std::move(socket), std::move(peer))
      ->start();
}

void start_monitoring_connection(ListenerState& listener, tcp::socket socket) {
  std::string peer = peer_address(socket);
  std::make_shared<Connection<PlainStream>>(listener, Entry::kMonitoring,
                                            std::move(socket), std::move(peer))
      ->start();
}

}  // namespace brax::server
