// The TCP half of the connection to the build server: resolving the host,
// trying its addresses in the resolver's order, and owning the socket.
#pragma once

#include <string_view>

#include "common/file_descriptor.h"

namespace brax {

// A socket descriptor, closed when its owner goes.
using Socket = FileDescriptor;

// Connects a blocking TCP socket to host:port. The port is decimal text that
// fits in 16 bits (one leading "+" allowed). IPv4 and bracketed IPv6 literals
// are used as they are; other hosts go through getaddrinfo and each IPv4 or
// IPv6 answer is tried in order, each connect bounded by
// kConnectTimeoutSeconds. Reads and writes on the returned socket fail with
// EAGAIN after `io_timeout_seconds` of silence. A malformed port, a resolver
// error, no usable address or every attempt failing stops the process with
// "Failed to connect to server" and the last attempt's error.
Socket connect_tcp(std::string_view host, std::string_view port,
                   int io_timeout_seconds);

}  // namespace brax
