// One client connection, from its TLS handshake to its close: reads each
// request under the listener's time and size limits, hands complete ones to
// a request thread and writes the reply back. Internal to http/.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server/http/listener_state.h"

namespace brax::server {

// Runs a connection on `listener`'s event thread for a just accepted
// `socket`; it keeps itself alive until it closes.
void start_connection(ListenerState& listener,
                      boost::asio::ip::tcp::socket socket);

}  // namespace brax::server
