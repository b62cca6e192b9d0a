// A slow, idle client for a server's connection limits: it connects over TCP,
// optionally completes a TLS handshake (without verifying the server) and
// sends the start of a request header, then holds the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace brax::server::testing {

class SlowClient {
 public:
  // Connects to 127.0.0.1:`port`. With `handshake`, completes TLS and sends
  // `partial_request`; a failure fails the test.
  SlowClient(int port, bool handshake, const std::string& partial_request);
  ~SlowClient();
  SlowClient(SlowClient&&) noexcept;
  SlowClient& operator=(SlowClient&&) noexcept;

  // Waits up to `limit` for the server to close the connection; true when it
  // did.
  bool closed_by_server(std::chrono::milliseconds limit);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// Raises this process's soft limit of open files to its hard limit, for
// tests that hold many connections.
void raise_open_file_limit();

}  // namespace brax::server::testing
