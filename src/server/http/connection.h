// One client connection, from its TLS handshake (when it has one) to its
// close: reads each request under the listener's time and size limits, hands
// complete ones to a request thread and writes the reply back. Internal to
// http/.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "server/http/listener_state.h"

namespace brax::server {

// Runs a connection on `listener`'s event thread for a just accepted
// `socket`; it keeps itself alive until it closes.

// The TLS port: every route, by certificate; its jobs build for `target`
// unless the client's hello names a server of another (target_names).
void start_connection(ListenerState& listener,
                      boost::asio::ip::tcp::socket socket,
                      const std::string& target);

// The control socket, for a peer whose credentials were checked (`peer`
// names them for the log): the operator's routes and the probes.
void start_control_connection(
    ListenerState& listener, boost::asio::local::stream_protocol::socket socket,
    std::string peer);

// The plain-HTTP monitoring listener: the routes marked monitoring, to
// anyone who reaches it.
void start_monitoring_connection(ListenerState& listener,
                                 boost::asio::ip::tcp::socket socket);

}  // namespace brax::server
