// What the listener's parts share: its settings and routes, the event loop
// every connection runs on, the TLS context and the request threads.
// Internal to http/.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "server/http/body_memory.h"
#include "server/http/http_listener.h"
#include "server/tls/client_crl.h"

namespace brax::server {

struct ListenerState {
  ListenerState(ListenerSettings listener_settings,
                std::map<std::string, Route> table)
      : settings(std::move(listener_settings)),
        routes(std::move(table)),
        body_memory(settings.max_body_memory),
        tls(boost::asio::ssl::context::tls_server),
        request_threads(static_cast<std::size_t>(settings.request_threads)) {
    for (const auto& [path, route] : routes)
      other_max_body = std::min(other_max_body, route.max_body);
  }

  // Accept connections until the event loop stops (http_listener.cpp): the
  // TLS port settings.ports[port], the control socket, the monitoring
  // listener.
  void accept(std::size_t port);
  void accept_control();
  void accept_monitoring();
  // Whether the connection limit leaves room for one more; logs and counts
  // the refusal of `peer` when not.
  bool room_for_connection(const std::string& peer);
  void retry_accept(const boost::system::error_code& ec,
                    std::function<void()> again);

  // One line each, whatever the client put in its request target or body.
  void log(const std::string& line) const {
    if (settings.log_requests)
      std::printf("%s\n", escape_unprintable(line).c_str());
  }
  void count_refusal(int status, std::string_view reason) const {
    if (settings.metrics) settings.metrics->count_refusal(status, reason);
  }
  // Applies a new or changed client CRL before the next handshake or
  // request.
  void refresh_crl() {
    if (!crl_watch) return;
    const std::string line = crl_watch->refresh(tls.native_handle());
    if (line.starts_with("warning: "))
      std::fprintf(stderr, "brax_server: %s\n", line.c_str());
    else if (!line.empty())
      std::printf("brax_server: %s\n", line.c_str());
  }

  const ListenerSettings settings;
  const std::map<std::string, Route> routes;
  // Bodies sent to other paths are read (and dropped) up to this size, so
  // their 404 reaches the client.
  std::size_t other_max_body = 4096;
  // Declared before the event loop: connections still queued in it when it
  // is destroyed count themselves out here.
  std::atomic<int> connections{0};
  // Also before the event loop: the bodies of those connections give their
  // shares back here.
  BodyMemory body_memory;
  boost::asio::io_context events;
  boost::asio::ssl::context tls;
  // One per settings.ports entry, in its order; a deque, as acceptors are
  // made in place and never move.
  std::deque<boost::asio::ip::tcp::acceptor> acceptors;
  std::optional<boost::asio::local::stream_protocol::acceptor> control;
  ino_t control_inode = 0;  // of the socket file this listener made
  std::optional<boost::asio::ip::tcp::acceptor> monitoring;
  boost::asio::thread_pool request_threads;
  std::optional<ClientCrlWatch> crl_watch;  // used on the event thread only
  // The names of the server's certificate: what a Host header may name,
  // besides localhost and loopback addresses.
  std::vector<std::string> host_names;
  // The names of settings.target_names alone, which the TLS context notes a
  // hello's SNI against (by index).
  std::vector<std::string> sni_names;
};

}  // namespace brax::server
