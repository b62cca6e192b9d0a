#include "server/http/http_listener.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "common/fatal.h"
#include "server/http/connection.h"
#include "server/http/listener_state.h"
#include "server/tls/certificate_names.h"
#include "server/tls/server_context.h"

namespace brax::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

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
      count_refusal(0, "connection_limit");
      log("refused " + socket.remote_endpoint(ignored).address().to_string() +
          ": at the limit of " + std::to_string(settings.max_connections) +
          " connections");
      socket.close(ignored);
    } else {
      refresh_crl();
      start_connection(*this, std::move(socket));
    }
    accept();
  });
}

struct HttpListener::Impl : ListenerState {
  using ListenerState::ListenerState;
};

HttpListener::HttpListener(ListenerSettings settings,
                           std::map<std::string, Route> routes)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(routes))) {
  configure_server_context(impl_->tls.native_handle(),
                           impl_->settings.certificate, impl_->settings.key,
                           impl_->settings.client_ca);
  impl_->host_names = certificate_names(impl_->settings.certificate);
  if (!impl_->settings.client_ca.empty() &&
      !impl_->settings.client_crl.empty()) {
    impl_->crl_watch.emplace(impl_->settings.client_crl,
                             impl_->settings.client_ca);
    impl_->refresh_crl();
  }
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
