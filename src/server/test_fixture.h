// Test fixture for brax_server: a real server on a loopback port with its own
// state directory and certificates, and a verifying HTTPS client that posts
// JSON bodies to it the way brax_client.exe does.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "fun_base64/base64.h"
#include "server/build_server.h"
#include "server/certificates.h"
#include "server/options.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server::testing {

using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::write_file;

struct Exchange {
  int status = 0;
  std::string body;
  bool is_json_object = false;
  nlohmann::json fields = nlohmann::json::object();  // the reply, parsed
  std::string content_length;
  std::string transfer_encoding;
};

// A shell script as the build command: `sh -c SCRIPT`.
inline std::vector<std::string> shell(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// POSTs `body` to https://localhost:`port``path` over a fresh connection
// that verifies the server against `ca_file`, as the client does.
// A POST that gets no reply fails the test unless `may_fail` (for a server
// a test kills on purpose), and returns status 0.
inline Exchange post_json(int port, const std::filesystem::path& ca_file,
                          const std::string& path, const std::string& body,
                          bool may_fail = false) {
  httplib::SSLClient client("localhost", port);
  client.set_ca_cert_path(ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60, 0);
  const httplib::Headers headers = {{"Connection", "close"},
                                    {"Accept-Encoding", "identity"}};
  const httplib::Result result =
      client.Post(path.c_str(), headers, body, "application/json");
  Exchange exchange;
  if (!result) {
    if (may_fail) return exchange;
    ADD_FAILURE() << "POST " << path
                  << " failed: " << httplib::to_string(result.error());
    return exchange;
  }
  exchange.status = result->status;
  exchange.body = result->body;
  exchange.content_length = result->get_header_value("Content-Length");
  exchange.transfer_encoding = result->get_header_value("Transfer-Encoding");
  nlohmann::json parsed = nlohmann::json::parse(result->body, nullptr, false);
  exchange.is_json_object = parsed.is_object();
  if (exchange.is_json_object) exchange.fields = std::move(parsed);
  return exchange;
}

// A /compile body for the project tree at `project` (zipped with the zip
// tool).
inline std::string compile_body(const std::filesystem::path& project) {
  TempDir scratch;
  brax::testing::ProcessOptions in_project;
  in_project.working_directory = project;
  const auto zipped = run_process(
      {"zip", "-qr", (scratch / "p.zip").string(), "."}, in_project);
  EXPECT_EQ(zipped.exit_status, 0) << zipped.err;
  const std::string archive = brax::testing::read_file(scratch / "p.zip");
  return "{\"name\":\"demo\", \"zip\":\"" + base64_encode(as_bytes(archive)) +
         "\"}";
}

// The file `name` from the "zip" member of a download reply, unpacked with
// the unzip tool; "" when it is not there.
inline std::string artifact_of(const Exchange& download,
                               const std::string& name) {
  TempDir unpacked;
  write_file(unpacked / "a.zip",
             as_text(base64_decode(download.fields.value("zip", ""))));
  brax::testing::ProcessOptions in_unpacked;
  in_unpacked.working_directory = unpacked.path();
  run_process({"unzip", "-q", "a.zip"}, in_unpacked);
  if (!std::filesystem::exists(unpacked / name)) return "";
  return brax::testing::read_file(unpacked / name);
}

// The service's three exchanges against a server at localhost:`port`,
// verified against `ca_file`.
class ServiceClient {
 public:
  ServiceClient() = default;
  ServiceClient(int port, std::filesystem::path ca_file)
      : port_(port), ca_file_(std::move(ca_file)) {}

  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // POSTs `body` over a fresh verified connection, as the client does.
  Exchange post(const std::string& path, const std::string& body) const {
    return post_json(port_, ca_file_, path, body);
  }

  // Submits the project tree at `project` and returns the reply.
  Exchange compile(const std::filesystem::path& project) const {
    return post("/compile", compile_body(project));
  }

  Exchange status(const std::string& id) const {
    return post("/status", "{ \"id\":\"" + id + "\" }");
  }

  Exchange download(const std::string& id) const {
    return post("/download", "{ \"id\":\"" + id + "\" }");
  }

  // Polls until the job's status is `wanted` or one of the end states, for
  // at most a minute; returns the last reply.
  Exchange wait_for(const std::string& id, const std::string& wanted) const {
    Exchange reply;
    for (int i = 0; i < 3000; ++i) {
      reply = status(id);
      const std::string state = reply.fields.value("status", "");
      if (state == wanted || state == "finished" || state == "error") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reply;
  }

 protected:
  int port_ = 0;
  std::filesystem::path ca_file_;
};

class ServerFixture : public ServiceClient {
 public:
  // Starts a server with `options`, whose host, port and state directory are
  // replaced by 127.0.0.1, a free port and a fresh temporary directory.
  explicit ServerFixture(ServerOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.state_dir = state_.path();
    options.log_requests = false;
    const TlsFiles tls = ensure_certificates(
        state_.path() / "tls", certificate_names(options.host, {}));
    ca_file_ = tls.ca_certificate;
    server_ = std::make_unique<BuildServer>(options, tls.server_certificate,
                                            tls.server_key);
    port_ = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
  }

  ~ServerFixture() {
    server_->stop();
    serving_.join();
    server_.reset();
  }

  std::filesystem::path jobs_directory() const {
    return state_.path() / "jobs";
  }

 private:
  TempDir state_;
  std::unique_ptr<BuildServer> server_;
  std::thread serving_;
};

// The decoded "log" member of a status reply.
inline std::string log_of(const Exchange& reply) {
  const std::string text = reply.fields.value("log", "");
  std::string error;
  const auto bytes = base64_decode_checked(text, &error);
  EXPECT_TRUE(bytes) << error;
  return bytes ? std::string(as_text(*bytes)) : std::string();
}

}  // namespace brax::server::testing
