// The verified TLS connection to the build server: a fresh TCP connection and
// a fresh TLS client context for every exchange, with certificate and host
// name checks, TLS 1.2 or newer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "fun_http_request/byte_source.h"

namespace brax {

// A connected TLS stream after a successful, verified handshake. Destroying
// it frees the TLS connection without sending a closure alert and closes the
// socket.
class TlsStream final : public ByteSource {
 public:
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream() override;

  // Reads decrypted bytes; 0 only at the clean end (the server's closure
  // alert). A TCP close without that alert, any other TLS or socket error,
  // or a silence longer than io_timeout_seconds() stops the process with
  // kUnexpectedFailure.
  std::size_t read(std::span<std::uint8_t> into) override;

  // Writes every byte (nothing for an empty view). A failure, a write that
  // takes no byte or a stall longer than io_timeout_seconds() stops the
  // process with `failure_message`.
  void write_all(ByteView bytes, std::string_view failure_message);

 private:
  struct Connection;
  friend TlsStream connect_to_server();
  explicit TlsStream(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

// Connects to server_host():server_port() and completes the handshake. Stops
// the process with "Failed to connect to server", "Failed to create TLS
// connector" or "TLS handshake failed" (with OpenSSL's error queue and the
// certificate verification result).
TlsStream connect_to_server();

}  // namespace brax
