/*
 * Runs a BuildServer inside the test process on a thread of its own and talks to it over verified
 * HTTPS. The request helpers each reduce a reply to an Exchange, whose status stays 0 when no
 * reply came, so tests read the same fields whichever way they asked. compile_body and artifact_of
 * turn project trees into base64 zips inside JSON and back. A ServerFixture binds before its
 * serving thread starts, so the port its inherited client methods need is known once the
 * constructor returns; its destructor stops the server, joins the thread and only then destroys
 * the server.
 */
#include "support/server/server_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/ops/control_client.h"
#include "server/tls/certificates.h"

namespace brax::server::testing {

std::vector<std::string> shell(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

Exchange post_json(int port, const std::filesystem::path& ca_file,
                   const std::string& path, const std::string& body,
                   bool may_fail, const ClientCredentials* credentials,
                   const std::string& server_name) {
  // The certificate and key are constructor arguments of the client, so whether to present them is
  // settled here and not by a later call.
  httplib::SSLClient client =
      credentials ? httplib::SSLClient(server_name, port,
                                       credentials->certificate.string(),
                                       credentials->key.string())
                  : httplib::SSLClient(server_name, port);
  // The requested name still goes into SNI, Host and the certificate check; the map only sends the
  // TCP connection to loopback, so the name needs no DNS entry.
  if (server_name != "localhost")
    client.set_hostname_addr_map({{server_name, "127.0.0.1"}});
  client.set_ca_cert_path(ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60, 0);
  // Identity asks the server not to compress, so the length and body recorded below describe the
  // reply in its plain form.
  const httplib::Headers headers = {{"Connection", "close"},
                                    {"Accept-Encoding", "identity"}};
  const httplib::Result result =
      client.Post(path.c_str(), headers, body, "application/json");
  Exchange exchange;
  // A false result means no HTTP reply at all, as when the connection or handshake fails. An error
  // status such as 404 is still a result and is recorded below.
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
  // With exceptions turned off, text that is not JSON parses to a discarded value, for which
  // is_object() is false. fields then keeps its default empty object, so fields.value(name,
  // fallback) can be called on a failed or non-JSON reply too.
  nlohmann::json parsed = nlohmann::json::parse(result->body, nullptr, false);
  exchange.is_json_object = parsed.is_object();
  if (exchange.is_json_object) exchange.fields = std::move(parsed);
  return exchange;
}

Exchange post_chunked(int port, const std::filesystem::path& ca_file,
                      const std::string& path, const std::string& body,
                      std::size_t chunk_size) {
  httplib::SSLClient client("localhost", port);
  client.set_ca_cert_path(ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60, 0);
  // A content provider given without a length makes httplib use chunked transfer coding.
  const httplib::Result result = client.Post(
      path.c_str(), {{"Connection", "close"}},
      [&](std::size_t offset, httplib::DataSink& sink) {
        // httplib calls this repeatedly with the number of body bytes written so far. A body of 10
        // bytes with chunk_size 4 goes out as 4, 4 and 2 bytes at offsets 0, 4 and 8; the call at
        // offset 10 ends the stream. An empty body ends at the first call. chunk_size must be at
        // least 1, or the offset would not advance.
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        return sink.write(body.data() + offset,
                          std::min(chunk_size, body.size() - offset));
      },
      "application/json");
  Exchange exchange;
  if (!result) {
    ADD_FAILURE() << "chunked POST " << path
                  << " failed: " << httplib::to_string(result.error());
    return exchange;
  }
  exchange.status = result->status;
  exchange.body = result->body;
  exchange.transfer_encoding = result->get_header_value("Transfer-Encoding");
  nlohmann::json parsed = nlohmann::json::parse(result->body, nullptr, false);
  exchange.is_json_object = parsed.is_object();
  if (exchange.is_json_object) exchange.fields = std::move(parsed);
  return exchange;
}

std::string compile_body(const std::filesystem::path& project) {
  // The archive is written to a directory of its own, so zip does not find its output among the
  // files it is packing.
  TempDir scratch;
  brax::testing::ProcessOptions in_project;
  in_project.working_directory = project;
  // Running inside the project and naming "." stores entries relative to its root, the layout a
  // build expects, without the path of the project on this machine.
  const auto zipped = run_process(
      {"zip", "-qr", (scratch / "p.zip").string(), "."}, in_project);
  EXPECT_EQ(zipped.exit_status, 0) << zipped.err;
  const std::string archive = brax::testing::read_file(scratch / "p.zip");
  // The base64 alphabet has no quote or backslash, so the archive can stand in a JSON string
  // unescaped.
  return "{\"name\":\"demo\", \"zip\":\"" + base64_encode(as_bytes(archive)) +
         "\"}";
}

std::string artifact_of(const Exchange& download, const std::string& name) {
  TempDir unpacked;
  write_file(unpacked / "a.zip",
             as_text(base64_decode(download.fields.value("zip", ""))));
  brax::testing::ProcessOptions in_unpacked;
  in_unpacked.working_directory = unpacked.path();
  // The exit status is not looked at: an archive that cannot be unpacked shows up as a missing
  // file, and the caller gets "". An empty artifact also gives "", so the two look alike to the
  // caller.
  run_process({"unzip", "-q", "a.zip"}, in_unpacked);
  if (!std::filesystem::exists(unpacked / name)) return "";
  return brax::testing::read_file(unpacked / name);
}

namespace {

// One request over a fresh verified connection, presenting `credentials`
// when given; status 0 when no reply came.
Exchange exchange(
    int port, const std::filesystem::path& ca_file,
    const std::optional<ClientCredentials>& credentials,
    const std::function<httplib::Result(httplib::SSLClient&)>& request) {
  httplib::SSLClient client =
      credentials ? httplib::SSLClient("localhost", port,
                                       credentials->certificate.string(),
                                       credentials->key.string())
                  : httplib::SSLClient("localhost", port);
  client.set_ca_cert_path(ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60, 0);
  const httplib::Result result = request(client);
  Exchange exchange;
  // Unlike post_json this records no test failure, which lets a test expect a refused handshake by
  // checking for status 0.
  if (!result) return exchange;
  exchange.status = result->status;
  exchange.body = result->body;
  exchange.content_type = result->get_header_value("Content-Type");
  nlohmann::json parsed = nlohmann::json::parse(result->body, nullptr, false);
  exchange.is_json_object = parsed.is_object();
  if (exchange.is_json_object) exchange.fields = std::move(parsed);
  return exchange;
}

}  // namespace

// Defined here so that the header, which only declares Impl, does not have to include httplib.
struct KeptConnection::Impl {
  Impl(int port, const ClientCredentials& credentials)
      : client("localhost", port, credentials.certificate.string(),
               credentials.key.string()) {}
  httplib::SSLClient client;
};

KeptConnection::KeptConnection(int port, const std::filesystem::path& ca_file,
                               const ClientCredentials& credentials)
    : impl_(std::make_unique<Impl>(port, credentials)) {
  impl_->client.set_ca_cert_path(ca_file.c_str());
  impl_->client.enable_server_certificate_verification(true);
  // Without this httplib would close the connection after each request. post() below also sends no
  // "Connection: close" header, for the same reason.
  impl_->client.set_keep_alive(true);
  impl_->client.set_read_timeout(60, 0);
}

// Has to be defined after Impl, because unique_ptr cannot delete an incomplete type.
KeptConnection::~KeptConnection() = default;

Exchange KeptConnection::post(const std::string& path,
                              const std::string& body) {
  const httplib::Result result =
      impl_->client.Post(path.c_str(), body, "application/json");
  Exchange exchange;
  if (!result) return exchange;
  exchange.status = result->status;
  exchange.body = result->body;
  nlohmann::json parsed = nlohmann::json::parse(result->body, nullptr, false);
  exchange.is_json_object = parsed.is_object();
  if (exchange.is_json_object) exchange.fields = std::move(parsed);
  return exchange;
}

Exchange ServiceClient::get(const std::string& path) const {
  return exchange(port_, ca_file_, credentials_,
                  [&path](httplib::SSLClient& client) {
                    return client.Get(path.c_str(), {{"Connection", "close"}});
                  });
}

Exchange ServiceClient::post_as(const std::string& path,
                                const std::string& body,
                                const std::string& content_type) const {
  return exchange(port_, ca_file_, credentials_,
                  [&](httplib::SSLClient& client) {
                    return client.Post(path.c_str(), {{"Connection", "close"}},
                                       body, content_type.c_str());
                  });
}

Exchange ServiceClient::status(const std::string& id) const {
  // The id is put into the JSON text as it stands, so it must hold no quote or backslash.
  return post("/status", "{ \"id\":\"" + id + "\" }");
}

Exchange ServiceClient::download(const std::string& id) const {
  return post("/download", "{ \"id\":\"" + id + "\" }");
}

Exchange ServiceClient::wait_for(const std::string& id,
                                 const std::string& wanted) const {
  Exchange reply;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The status is asked at least once, and the clock is checked only after a reply that did not
  // settle the matter.
  do {
    reply = status(id);
    const std::string state = reply.fields.value("status", "");
    // The end states stop the wait even when another was wanted, since a job there will not move
    // on. A caller waiting for a state the job has already passed gets the "finished" or "error"
    // reply, so it must check the status itself. A request without a reply gives "" here and is
    // tried again.
    if (state == wanted || state == "finished" || state == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

ServerFixture::ServerFixture(ServerOptions options,
                             std::filesystem::path state_dir)
    : ServerFixture(
          std::move(options),
          [](const std::filesystem::path&, ServerOptions&) {},
          std::move(state_dir)) {}

ServerFixture::ServerFixture(
    ServerOptions options,
    const std::function<void(const std::filesystem::path& state,
                             ServerOptions& options)>& prepare,
    std::filesystem::path state_dir)
    : state_dir_(state_dir.empty() ? state_.path() : std::move(state_dir)) {
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free one, so fixtures running side by side do not collide.
  options.port = 0;
  options.state_dir = state_dir_;
  // prepare runs after the host, port and state directory are set, so it sees and may change them,
  // but before the lines below, so a log_requests value it sets is overwritten.
  prepare(state_dir_, options);
  options.log_requests = false;
  // The value is compared with a default-constructed ServerOptions, so a test that asks for
  // exactly the default grace gets none as well.
  if (options.download_grace == ServerOptions().download_grace)
    options.download_grace = std::chrono::milliseconds(0);
  // This process is the test, not brax_server: the nodes run the real one.
  if (options.slurm_program.empty()) options.slurm_program = BRAX_SERVER_PATH;
  // The certificates must exist before the server is built from their paths. The CA that comes
  // with them is what the inherited client verifies against.
  const TlsFiles tls = ensure_certificates(state_dir_ / "tls",
                                           certificate_names(options.host, {}));
  ca_file_ = tls.ca_certificate;
  server_ = std::make_unique<BuildServer>(options, tls.server_certificate,
                                          tls.server_key);
  // bind() reports the port that was picked, so it comes before the thread starts and before any
  // request uses port_.
  port_ = server_->bind();
  serving_ = std::thread([this] { server_->serve(); });
}

ServerFixture::~ServerFixture() {
  // stop() comes first so that serve() can return and the join can end. The join must precede
  // reset(), as the thread is still using the server until then.
  server_->stop();
  serving_.join();
  server_.reset();
}

bool ServerFixture::jobs_removed(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code error;
    // With an error code given, is_empty returns false on failure, so a directory that is missing
    // or unreadable counts as not yet empty and is looked at again until the limit.
    if (std::filesystem::is_empty(jobs_directory(), error)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Exchange control_get(const std::filesystem::path& socket,
                     const std::string& path) {
  ControlFailure failure{};
  std::string error;
  const std::optional<ControlReply> reply =
      control_request(socket, "GET", path, "", &failure, &error);
  Exchange exchange;
  if (!reply) {
    ADD_FAILURE() << "GET " << path << " on " << socket << ": " << error;
    return exchange;
  }
  exchange.status = reply->status;
  exchange.body = reply->body;
  // Parsed as in post_json: a reply that is not a JSON object leaves fields empty but keeps its
  // status and body.
  nlohmann::json parsed = nlohmann::json::parse(reply->body, nullptr, false);
  exchange.is_json_object = parsed.is_object();
  if (exchange.is_json_object) exchange.fields = std::move(parsed);
  return exchange;
}

std::string log_of(const Exchange& reply) {
  const std::string text = reply.fields.value("log", "");
  std::string error;
  // A log that is not valid base64 fails the test with the decoder's message and gives "", while
  // the test goes on.
  const auto bytes = base64_decode_checked(text, &error);
  EXPECT_TRUE(bytes) << error;
  return bytes ? std::string(as_text(*bytes)) : std::string();
}

}  // namespace brax::server::testing
