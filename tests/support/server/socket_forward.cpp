/*
 * Accepts TCP connections on loopback and joins each to a new connection to the Unix socket. One
 * acceptor thread starts a relay per connection, and a relay runs one pump for each direction.
 * Half-closes are passed on, so one side can finish sending and still receive its answer.
 */
#include "support/server/socket_forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace brax::server::testing {
namespace {

// Copies `from` to `to` until `from` ends, then ends `to`'s writing side.
void pump(int from, int to) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0) break;
    // A write may take only part of the data: if 10000 of 16384 bytes go out, the next turn sends
    // the other 6384.
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = ::write(to, buffer + sent, got - sent);
      if (wrote <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      sent += wrote;
    }
  }
  ::shutdown(to, SHUT_WR);
}

int connect_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SocketForward::SocketForward(std::filesystem::path socket)
    : socket_(std::move(socket)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener_, 16), 0);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  // The address was bound with port 0, so the number the system chose has to be read back.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SocketForward::~SocketForward() {
  stopping_ = true;
  // The acceptor is joined before relays_ is touched, since it alone adds to that vector. Each
  // relay join then lasts until both its directions have ended.
  acceptor_.join();
  ::close(listener_);
  for (std::thread& relay : relays_) relay.join();
}

void SocketForward::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The timeout lets the loop notice stopping_ within about 100 ms when nobody connects.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_unix(socket_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    relays_.emplace_back([client, server] {
      std::thread back([client, server] { pump(server, client); });
      pump(client, server);
      // Both descriptors stay open until both directions are done, as each pump uses the two of
      // them.
      back.join();
      ::close(client);
      ::close(server);
    });
  }
}

}  // namespace brax::server::testing
