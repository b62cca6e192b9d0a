// Test fixture for brax_server: a real server on a loopback port with its own
// state directory and certificates, and a verifying HTTPS client that posts
// JSON bodies to it the way brax_client.exe does.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "fun_base64/base64.h"
#include "server/service/build_server.h"
#include "server/service/options.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server::testing {

using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::write_file;

struct Exchange {
  int status = 0;
  std::string body;
  std::string content_type;
  bool is_json_object = false;
  nlohmann::json fields = nlohmann::json::object();  // the reply, parsed
  std::string content_length;
  std::string transfer_encoding;
};

// A shell script as the build command: `sh -c SCRIPT`.
std::vector<std::string> shell(const std::string& script);

// A client certificate and its key, PEM files.
struct ClientCredentials {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// POSTs `body` to https://`server_name`:`port``path` over a fresh
// connection to 127.0.0.1 that asks for `server_name` (SNI, Host) and
// verifies the server against `ca_file` and that name, as the client does,
// presenting `credentials` when given. A POST that gets no reply fails the
// test unless `may_fail` (for a server a test kills on purpose, or one that
// refuses the handshake), and returns status 0.
Exchange post_json(int port, const std::filesystem::path& ca_file,
                   const std::string& path, const std::string& body,
                   bool may_fail = false,
                   const ClientCredentials* credentials = nullptr,
                   const std::string& server_name = "localhost");

// POSTs `body` as post_json does, but with chunked transfer coding in chunks
// of `chunk_size` bytes, so the request declares no length.
Exchange post_chunked(int port, const std::filesystem::path& ca_file,
                      const std::string& path, const std::string& body,
                      std::size_t chunk_size);

// A /compile body for the project tree at `project` (zipped with the zip
// tool).
std::string compile_body(const std::filesystem::path& project);

// The file `name` from the "zip" member of a download reply, unpacked with
// the unzip tool; "" when it is not there.
std::string artifact_of(const Exchange& download, const std::string& name);

// The service's three exchanges against a server at localhost:`port`,
// verified against `ca_file`.
class ServiceClient {
 public:
  ServiceClient() = default;
  ServiceClient(int port, std::filesystem::path ca_file)
      : port_(port), ca_file_(std::move(ca_file)) {}

  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Later exchanges present this client certificate (none: nullopt).
  void present(std::optional<ClientCredentials> credentials) {
    credentials_ = std::move(credentials);
  }

  // Later POSTs reach the server as `name` (SNI and Host; the connection
  // still goes to 127.0.0.1), which its certificate must carry.
  void reach_as(std::string name) { server_name_ = std::move(name); }

  // POSTs `body` over a fresh verified connection, as the client does.
  Exchange post(const std::string& path, const std::string& body,
                bool may_fail = false) const {
    return post_json(port_, ca_file_, path, body, may_fail,
                     credentials_ ? &*credentials_ : nullptr, server_name_);
  }

  // GETs `path` over a fresh verified connection; a GET that gets no reply
  // returns status 0 (a refused handshake).
  Exchange get(const std::string& path) const;

  // POSTs `body` with `content_type`, as an operator's page does.
  Exchange post_as(const std::string& path, const std::string& body,
                   const std::string& content_type) const;

  // Submits the project tree at `project` and returns the reply.
  Exchange compile(const std::filesystem::path& project,
                   bool may_fail = false) const {
    return post("/compile", compile_body(project), may_fail);
  }

  Exchange status(const std::string& id) const;
  Exchange download(const std::string& id) const;

  // Polls until the job's status is `wanted` or one of the end states, for
  // at most a minute; returns the last reply.
  Exchange wait_for(const std::string& id, const std::string& wanted) const;

 protected:
  int port_ = 0;
  std::filesystem::path ca_file_;
  std::optional<ClientCredentials> credentials_;
  std::string server_name_ = "localhost";
};

// One connection kept open across requests (HTTP keep-alive), verified
// against `ca_file` and presenting `credentials`, as a long-lived client
// would hold it.
class KeptConnection {
 public:
  KeptConnection(int port, const std::filesystem::path& ca_file,
                 const ClientCredentials& credentials);
  ~KeptConnection();
  // POSTs `body` on the connection (opening it on the first call); status 0
  // when no reply came.
  Exchange post(const std::string& path, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ServerFixture : public ServiceClient {
 public:
  // Starts a server with `options`, whose host, port and state directory are
  // replaced by 127.0.0.1, a free port and a fresh temporary directory (or
  // `state_dir` when given), and whose Slurm jobs run the brax_server built
  // beside the tests. A download grace left at its default becomes none: a
  // downloaded job goes at the next housekeeping round, as most tests check
  // that nothing is left.
  explicit ServerFixture(ServerOptions options,
                         std::filesystem::path state_dir = {});
  // As above, but `prepare` first sees the state directory and may change
  // the options (e.g. issue client certificates there and name their CA).
  ServerFixture(ServerOptions options,
                const std::function<void(const std::filesystem::path& state,
                                         ServerOptions& options)>& prepare,
                std::filesystem::path state_dir = {});
  ~ServerFixture();

  const std::filesystem::path& state_directory() const { return state_dir_; }
  // The plain-HTTP monitoring listener's port (options.metrics_listen).
  int monitoring_port() const { return server_->monitoring_port(); }
  std::filesystem::path jobs_directory() const { return state_dir_ / "jobs"; }

  // Waits up to `limit` for the jobs directory to be empty; true when it is.
  bool jobs_removed(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  TempDir state_;
  std::filesystem::path state_dir_;
  std::unique_ptr<BuildServer> server_;
  std::thread serving_;
};

// GETs `path` from the server's control socket `socket`, as one of its
// operators (root, the tests' user); status 0 when no reply came.
Exchange control_get(const std::filesystem::path& socket,
                     const std::string& path);

// The decoded "log" member of a status reply.
std::string log_of(const Exchange& reply);

}  // namespace brax::server::testing
