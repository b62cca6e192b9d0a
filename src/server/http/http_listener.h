// The server's HTTPS front: one event-driven thread accepts connections,
// runs their TLS handshakes and reads their requests under time and size
// limits, so slow or idle clients cost a socket and a few KiB each and never
// hold a thread. Complete requests go to a small pool of threads that answer
// them with the routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http/routes.h"
#include "server/ops/metrics.h"

namespace brax::server {

// Who may call a route. A client is whoever passed the handshake with a
// certificate of the client CA (anyone, on a server without client
// authentication). An operator is a client whose certificate's subject
// carries the operators' unit (issue-client-cert --operator), or a peer of
// the control socket the kernel vouches for (root, the server's own user, a
// member of the operators' group); a network address never makes one.
// Anyone else gets 403, before any body is read.
enum class Access {
  kAnyone,  // no certificate needed: the health probes
  kClient,
  kOperator,
};

// One path: its method, the largest body it takes and the function that
// answers it (called on a request thread with the body, the client's
// identity and the target of the port or server name it came in by; ""
// on the control socket and the monitoring listener). Every POST must say its
// body is application/json, so a web page elsewhere cannot send one from a
// browser without the browser asking first, and every request's Host must name
// this server (host_check.h): 415 and 421 otherwise.
struct Route {
  std::size_t max_body = 0;
  std::function<Reply(const std::string& body, const std::string& identity,
                      const std::string& target)>
      answer;
  std::string method = "POST";  // or "GET"
  Access access = Access::kClient;
  // Also answered on the plain-HTTP monitoring listener, to anyone who
  // reaches it (the scrape and the health probes).
  bool monitoring = false;
};

// One TLS port and the target the jobs that come in on it build for.
struct ListenPort {
  std::string host;
  int port = 0;        // 0 picks a free port
  std::string target;  // "" for the toolchain's own platform
};

struct ListenerSettings {
  std::vector<ListenPort> ports;
  // Server names (lower case) a client may ask for in its TLS hello (SNI),
  // each with the target it picks on any port instead of the port's own.
  // Each must be a name of the certificate: a fatal stop otherwise.
  std::vector<std::pair<std::string, std::string>> target_names;
  std::filesystem::path certificate;  // chain, PEM
  std::filesystem::path key;          // PEM
  // Non-empty: every client must present a certificate signed by this CA
  // (PEM); its subject becomes the request's identity.
  std::filesystem::path client_ca;
  // With client_ca: the CRL file of that CA, read again whenever it changes
  // (it need not exist), and where the CRL in force is kept, so that a CRL
  // gone or broken later never lifts a revocation (see client_crl.h).
  std::filesystem::path client_crl;
  std::filesystem::path client_crl_in_force;
  // Non-empty: the control socket, a Unix socket serving the operator's
  // routes over plain HTTP to the peers the kernel names as root, this
  // process's user or a member of operator_group (when set).
  std::filesystem::path control_socket;
  std::optional<unsigned> operator_group;  // a gid
  // Non-empty: a plain-HTTP listener for the routes marked monitoring, on a
  // loopback address ("127.0.0.1", port 0 picks one).
  std::string monitoring_host;
  int monitoring_port = 0;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds header_timeout{10'000};
  // Reading a whole request body, and writing a whole reply.
  std::chrono::milliseconds body_timeout{300'000};
  int max_connections = 4096;
  // A kept-open connection is closed after its reply once it is this old or
  // has had this many requests, so nothing it was admitted with lasts long.
  std::chrono::milliseconds max_connection_age{300'000};
  int max_connection_requests = 1000;
  // Request body bytes held at once across all connections: a body larger
  // than 64 KiB past it is refused with 503 (see body_memory.h).
  std::uint64_t max_body_memory = std::uint64_t{256} << 20;
  int request_threads = 4;
  bool log_requests = true;  // a line per request and per refusal
  // Counts connections and refusals when given; outlives the listener.
  ServiceMetrics* metrics = nullptr;
};

class HttpListener {
 public:
  // Loads the certificate, key and client CA (fatal stop when unusable) and
  // starts the request threads. `routes` maps paths to their routes; any
  // other path or method answers 404.
  HttpListener(ListenerSettings settings, std::map<std::string, Route> routes);
  // Closes every connection; waits for requests being answered.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds every port of settings.ports and returns the ports bound, in
  // their order; also binds the control socket and the monitoring listener
  // when set. Fatal stop when an address cannot be resolved or bound, or
  // another server answers on the control socket.
  std::vector<int> bind();

  // The monitoring listener's port once bound; 0 without one.
  int monitoring_port() const;

  // Runs the event loop until stop(); call after bind().
  void serve();

  // Makes serve() return; safe from any thread, before or during serve().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when `host` names only loopback addresses (localhost, 127.0.0.0/8,
// ::1); false for wildcard and other addresses and for names that do not
// resolve.
bool is_loopback_host(const std::string& host);

}  // namespace brax::server
