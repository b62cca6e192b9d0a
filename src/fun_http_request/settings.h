// Where the build server is and how long its exchanges may stall. The host and
// port are compiled in and can be overridden through the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brax {

// SERVER_HOST: $BRAX_SERVER_HOST when set, else the compiled-in default
// ("localhost" unless the build chose another). Read on every call.
std::string server_host();

// SERVER_PORT: $BRAX_SERVER_PORT when set, else the compiled-in default
// ("443"). Returned as text; connect_to_server checks it.
std::string server_port();

// The certificate the client presents when the server asks for one: the PEM
// files named by $BRAX_CLIENT_CERT and $BRAX_CLIENT_KEY, both set and
// non-empty; otherwise none. Read on every call.
struct ClientCertificateFiles {
  std::string certificate;
  std::string key;
};
std::optional<ClientCertificateFiles> client_certificate_files();

// Longest wait for a TCP connect to complete, per candidate address.
inline constexpr int kConnectTimeoutSeconds = 30;

// Longest silence allowed on any read or write of an exchange (handshake
// included): 300 s, or $BRAX_IO_TIMEOUT_SECONDS (whole seconds, 1 to a day).
// Any other value is a fatal stop that names the variable. Read on every
// call.
int io_timeout_seconds();

// Longest reply body accepted: 1 GiB on 64-bit builds, 512 MiB on 32-bit
// ones, or $BRAX_MAX_REPLY_BYTES (bytes, K, M or G may follow, at least 1).
// Any other value is a fatal stop that names the variable. A longer body is a
// read failure. Read on every call.
std::size_t max_reply_bytes();

}  // namespace brax
