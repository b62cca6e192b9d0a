// A loopback TCP port relayed to a Unix socket, as `ssh -L PORT:SOCKET`
// does: for a browser, which cannot open the server's control socket itself.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace brax::server::testing {

class SocketForward {
 public:
  // Listens on a free port of 127.0.0.1; each connection to it is relayed
  // to a new connection to `socket`.
  explicit SocketForward(std::filesystem::path socket);
  // Stops accepting and waits for the relays.
  ~SocketForward();
  SocketForward(const SocketForward&) = delete;
  SocketForward& operator=(const SocketForward&) = delete;

  int port() const { return port_; }

 private:
  void accept_loop();

  const std::filesystem::path socket_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // the acceptor's only
};

}  // namespace brax::server::testing
