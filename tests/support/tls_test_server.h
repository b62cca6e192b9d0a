// A scripted HTTPS server on loopback for tests: it listens on 127.0.0.1 and
// [::1] (same port), serves a certificate made by the test PKI, records every
// request and answers each connection with the next scripted raw reply.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"

namespace brax::testing {

// How the server ends a connection after writing its reply.
enum class ReplyEnd {
  kCloseNotify,          // TLS closure alert, then TCP close
  kTcpClose,             // TCP close without closure alert
  kCloseMidHandshake,    // read the client hello, close; no reply at all
  kStall,                // keep the connection open, send nothing more
  kCloseWhileReceiving,  // after the request's first record, close at once
                         // with the rest unread (the client sees a reset)
};

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(std::string raw_bytes, ReplyEnd how = ReplyEnd::kCloseNotify,
                std::string endless_bytes = {})
      : raw(std::move(raw_bytes)),
        end(how),
        endless(std::move(endless_bytes)) {}

  std::string raw;
  ReplyEnd end = ReplyEnd::kCloseNotify;
  // Written again and again after `raw` until the client stops reading.
  std::string endless;
};

struct ReceivedRequest {
  bool handshake_completed = false;
  std::string server_name;  // SNI sent by the client; empty when none
  std::string raw;          // every byte received, in order
  // Offset just past each TLS record's data (one entry per record).
  std::vector<std::size_t> record_ends;

  std::string head() const;  // up to and including the blank line
  std::string body() const;  // the bytes after the head
  // True when a record ended exactly where the head ends.
  bool head_in_own_records() const;
};

class TlsTestServer {
 public:
  using Responder = std::function<ScriptedReply(const ReceivedRequest&)>;

  explicit TlsTestServer(
      ServerCertificate certificate = ServerCertificate::kGood);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  bool has_ipv6() const { return ipv6_fd_ >= 0; }
  std::filesystem::path ca_file() const {
    return TestPki::instance().ca_file();
  }

  // Queues the reply for the next connection that has none yet.
  void reply_with(std::string raw, ReplyEnd end = ReplyEnd::kCloseNotify);
  void reply_with(ScriptedReply reply);
  // From the next connection on, the handshake requires a client
  // certificate from the test client CA (TestPki::client_ca_file).
  void require_client_certificate();
  // Answers connections once the queue is empty (default: a 500 reply).
  void respond_with(Responder responder);

  // Every connection so far, in order, recorded before its reply was sent.
  std::vector<ReceivedRequest> requests() const;

  // BRAX_SERVER_HOST=localhost, BRAX_SERVER_PORT and SSL_CERT_FILE for a
  // client that should talk to this server.
  std::map<std::string, std::string> client_environment() const;

 private:
  void run();
  void serve(int fd);
  bool next_scripted(ScriptedReply& reply);
  void wait_until_stopped() const;

  void* context_ = nullptr;  // SSL_CTX*
  int ipv4_fd_ = -1;
  int ipv6_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
  Responder responder_;
  std::vector<ReceivedRequest> requests_;
  int connection_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brax::testing
