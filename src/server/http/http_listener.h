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
#include <string>

#include "server/http/routes.h"
#include "server/ops/metrics.h"

namespace brax::server {

// Who may call a route. An operator presents a certificate of the client CA
// whose subject carries the operators' unit (issue-client-cert --operator);
// on a server without client authentication every loopback client is one.
// Anyone else gets 403.
enum class Access {
  kAnyone,
  kOperator,
  kOperatorOrLoopback,  // operators, and any client on a loopback address
};

// One path: its method, the largest body it takes and the function that
// answers it (called on a request thread with the body and the client's
// identity). Every POST must say its body is application/json, so a web
// page elsewhere cannot send one from a browser without the browser asking
// first, and every request's Host must name this server (host_check.h):
// 415 and 421 otherwise.
struct Route {
  std::size_t max_body = 0;
  std::function<Reply(const std::string& body, const std::string& identity)>
      answer;
  std::string method = "POST";  // or "GET"
  Access access = Access::kAnyone;
};

struct ListenerSettings {
  std::string host;
  int port = 0;                       // 0 picks a free port
  std::filesystem::path certificate;  // chain, PEM
  std::filesystem::path key;          // PEM
  // Non-empty: every client must present a certificate signed by this CA
  // (PEM); its subject becomes the request's identity.
  std::filesystem::path client_ca;
  // With client_ca: the CRL file of that CA, read again whenever it changes
  // (it need not exist).
  std::filesystem::path client_crl;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds header_timeout{10'000};
  // Reading a whole request body, and writing a whole reply.
  std::chrono::milliseconds body_timeout{300'000};
  int max_connections = 4096;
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

  // Binds settings.host:settings.port and returns the port. Fatal stop when
  // the address cannot be resolved or bound.
  int bind();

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
