/*
 * Turns a host and port into a connected, blocking socket. connect_tcp parses the port,
 * find_candidates lists addresses from a literal or the resolver's answer, and try_connect takes
 * them in turn until one connects. A failed attempt leaves its cause in a shared error string and
 * the loop goes on; a bad port, a resolver error or an exhausted list stops the process. The
 * socket is non-blocking only while connecting, so that the wait can have a deadline.
 */
#include "fun_http_request/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/text.h"
#include "fun_http_request/settings.h"

namespace brax {
namespace {

constexpr std::string_view kConnectFailed = "Failed to connect to server";

// An address ready for connect, copied out of the resolver's list so that it outlives
// freeaddrinfo. The length is that of the actual family's structure, not of the storage.
struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Drops one leading plus, then takes decimal text up to 65535: "+443" gives 443, "65536" gives
// nothing. The bound keeps the cast to 16 bits from losing any.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::optional<std::uint64_t> port = parse_decimal(text, 0xFFFF);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Needs the family set already, and takes whatever is not IPv4 for IPv6; both sources of
// candidates yield only these two.
void set_port(Candidate& candidate, std::uint16_t port) {
  auto* base = reinterpret_cast<sockaddr*>(&candidate.address);
  if (base->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(base)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(base)->sin6_port = htons(port);
  }
}

// Runs getaddrinfo and keeps the IPv4 and IPv6 answers in their order.
std::vector<Candidate> resolve(const std::string& host, int flags, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    if (flags != 0) return {};  // a literal that did not parse
    std::string cause = status == EAI_SYSTEM ? describe_os_error(errno)
                                             : ::gai_strerror(status);
    fatal_stop(kConnectFailed, cause + ", resolving " + host);
  }
  std::vector<Candidate> candidates;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Candidate candidate;
    std::memcpy(&candidate.address, entry->ai_addr, entry->ai_addrlen);
    candidate.length = entry->ai_addrlen;
    candidates.push_back(candidate);
  }
  ::freeaddrinfo(list);
  return candidates;
}

// A dotted IPv4 address or a bracketed IPv6 address (zone allowed) is its
// own only candidate; anything else is a name for the resolver.
std::vector<Candidate> find_candidates(const std::string& host,
                                       std::uint16_t port) {
  std::vector<Candidate> candidates;
  in_addr ipv4;
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
    Candidate candidate;
    auto* address = reinterpret_cast<sockaddr_in*>(&candidate.address);
    address->sin_family = AF_INET;
    address->sin_addr = ipv4;
    candidate.length = sizeof(sockaddr_in);
    candidates.push_back(candidate);
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" is looked up as "::1". AI_NUMERICHOST keeps this from becoming a name lookup, and
    // getaddrinfo is used since inet_pton does not take a zone such as %eth0.
    candidates =
        resolve(host.substr(1, host.size() - 2), AI_NUMERICHOST, AF_INET6);
  }
  // Also reached by a bracketed text that did not parse, which then goes to the resolver with its
  // brackets.
  if (candidates.empty()) candidates = resolve(host, 0, AF_UNSPEC);
  for (Candidate& candidate : candidates) set_port(candidate, port);
  return candidates;
}

std::string address_text(const Candidate& candidate) {
  char text[INET6_ADDRSTRLEN] = "?";
  const auto* base = reinterpret_cast<const sockaddr*>(&candidate.address);
  if (base->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(base);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(base);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  // Appended in order: "[" + std::string&& trips a false -Wrestrict in GCC 12
  // release builds.
  std::string address = "[";
  address += text;
  address += "]:";
  address += std::to_string(ntohs(v6->sin6_port));
  return address;
}

// Waits for a non-blocking connect to finish; returns 0 or the error, with
// ETIMEDOUT when the deadline passes.
int finish_connect(int fd) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted or early waits do not extend the total; the steady clock ignores
  // changes of the system time.
  auto deadline = Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd entry{fd, POLLOUT, 0};
    // The cast above cuts off part of a millisecond, so one is added: 1.7 ms left gives 1 and
    // waits 2, rather than waking just short of the deadline.
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) continue;  // the loop head decides whether time is up
    int error = 0;
    socklen_t size = sizeof error;
    // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // which, with 0 for success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      return errno;
    return error;
  }
}

// One attempt; returns the connected socket or sets `error`.
Socket try_connect(const Candidate& candidate, std::string& error) {
  const auto* address = reinterpret_cast<const sockaddr*>(&candidate.address);
  Socket socket(::socket(address->sa_family,
                         SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) {
    error = describe_os_error(errno);
    return {};
  }
  int status = 0;
  if (::connect(socket.get(), address, candidate.length) != 0) {
    status = errno;
    // An interrupted connect carries on in the background, so it is waited for like one in
    // progress rather than called again.
    if (status == EINPROGRESS || status == EINTR || status == EALREADY)
      status = finish_connect(socket.get());
    if (status == EISCONN) status = 0;
  }
  if (status == ETIMEDOUT) {
    error = "timed out after " + std::to_string(kConnectTimeoutSeconds) + " s";
  } else if (status != 0) {
    error = describe_os_error(status);
  }
  if (status != 0) {
    error += ", connecting to " + address_text(candidate);
    return {};
  }
  // Back to blocking: on a non-blocking socket an idle read would fail with EAGAIN at once, and
  // the time-outs set later would have no effect.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = describe_os_error(errno);
    return {};
  }
  return socket;
}

// The limit holds for each single read or write, not for the exchange as a whole. To the kernel 0
// seconds means no limit, so the caller must pass at least 1.
void set_io_timeout(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    fatal_stop_errno(kConnectFailed, errno);
}

}  // namespace

Socket connect_tcp(std::string_view host, std::string_view port,
                   int io_timeout_seconds) {
  // The address is handled as the text "host:port" split at its last colon,
  // so an IPv6 host without brackets still finds its port.
  std::string address = std::string(host) + ":" + std::string(port);
  // Always found, as the join put one in. "::1" and "443" give "::1:443", split into "::1" and
  // 443.
  std::size_t colon = address.rfind(':');
  std::optional<std::uint16_t> port_number =
      parse_port(std::string_view(address).substr(colon + 1));
  if (!port_number)
    fatal_stop(kConnectFailed,
               "invalid port value \"" + std::string(port) + "\"");
  std::vector<Candidate> candidates =
      find_candidates(address.substr(0, colon), *port_number);
  if (candidates.empty())
    fatal_stop(kConnectFailed, "could not resolve to any addresses");
  std::string error;
  for (const Candidate& candidate : candidates) {
    Socket socket = try_connect(candidate, error);
    if (socket.get() >= 0) {
      set_io_timeout(socket.get(), io_timeout_seconds);
      return socket;
    }
  }
  // Reached only after at least one failed attempt, so error holds the last one's cause.
  fatal_stop(kConnectFailed, error);
}

}  // namespace brax
