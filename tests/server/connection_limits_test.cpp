// What one hostile client can cost the server: connections that never finish
// their request, bodies over the limit however framed, JSON bodies of many
// values, uploads whose entries overlap or are too many, and submissions a
// browser could be made to send from another site. Each is refused with a
// status (or its connection closed) and other clients are still served.
#include <gtest/gtest.h>

#include <vector>

#include "support/server/server_fixture.h"
#include "support/server/slow_client.h"

namespace brax::server::testing {
namespace {

constexpr char kArtifactBuild[] =
    "mkdir -p target/release && printf '#!/bin/sh\\n' > target/release/app && "
    "chmod 755 target/release/app";

// A whole ordinary exchange: submit, wait, download the artifact.
void expect_ordinary_run(const ServiceClient& client,
                         const std::filesystem::path& project) {
  const Exchange submitted = client.compile(project);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");
  EXPECT_EQ(client.wait_for(id, "finished").fields.value("status", ""),
            "finished");
  EXPECT_EQ(artifact_of(client.download(id), "release/app"), "#!/bin/sh\n");
}

// Base64 of an archive made by tests/support/hostile_zip.py `arguments`.
std::string hostile_zip_base64(std::vector<std::string> arguments) {
  TempDir scratch;
  arguments.insert(arguments.begin(), {"python3", BRAX_SOURCE_DIR
                                       "/tests/support/hostile_zip.py"});
  arguments.push_back((scratch / "p.zip").string());
  const auto made = run_process(arguments);
  EXPECT_EQ(made.exit_status, 0) << made.err;
  return base64_encode(as_bytes(brax::testing::read_file(scratch / "p.zip")));
}

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(project_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
  }
  TempDir project_;
};

TEST_F(ConnectionLimitsTest, AThousandSlowConnectionsDoNotStopAnOrdinaryRun) {
  raise_open_file_limit();
  ServerOptions options;
  options.build_command = shell(kArtifactBuild);
  // Long enough that every slow connection is still held during the run.
  options.handshake_timeout = std::chrono::seconds(120);
  options.header_timeout = std::chrono::seconds(120);
  ServerFixture server(options);
  std::vector<SlowClient> slow;
  slow.reserve(1000);
  // Half stall before their handshake, half in the middle of a header.
  for (int i = 0; i < 1000; ++i)
    slow.emplace_back(server.port(), i % 2 == 1,
                      "POST /status HTTP/1.1\r\nHost: localhost\r\n");
  expect_ordinary_run(server, project_.path());
}

TEST_F(ConnectionLimitsTest, StalledConnectionsAreClosedAtTheirTimeOut) {
  struct Case {
    const char* name;
    bool handshake;
    std::string partial;
  };
  const Case kCases[] = {
      {"no handshake", false, ""},
      {"half a header", true, "POST /status HTTP/1.1\r\nHost: x\r\n"},
      {"half a body", true,
       "POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
  };
  ServerOptions options;
  options.build_command = shell(kArtifactBuild);
  options.handshake_timeout = std::chrono::milliseconds(300);
  options.header_timeout = std::chrono::milliseconds(300);
  options.body_timeout = std::chrono::milliseconds(300);
  ServerFixture server(options);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SlowClient client(server.port(), c.handshake, c.partial);
    EXPECT_TRUE(client.closed_by_server(std::chrono::seconds(60)));
  }
  expect_ordinary_run(server, project_.path());
}

TEST_F(ConnectionLimitsTest, ChunkedBodiesCountAgainstTheLimit) {
  ServerOptions options;
  options.build_command = shell(kArtifactBuild);
  options.max_body = 64 << 10;
  ServerFixture server(options);
  const std::string over =
      "{\"name\":\"x\", \"zip\":\"" + std::string(100 << 10, 'A') + "\"}";
  const Exchange poll = post_chunked(server.port(), server.ca_file(), "/status",
                                     over.substr(0, 6000), 1000);
  EXPECT_EQ(poll.status, 413) << poll.body;
  EXPECT_NE(poll.fields.value("error", "").find("limit of 4096 bytes"),
            std::string::npos)
      << poll.body;
  const Exchange reply =
      post_chunked(server.port(), server.ca_file(), "/compile", over, 4096);
  EXPECT_EQ(reply.status, 413) << reply.body;
  EXPECT_NE(reply.fields.value("error", "").find("limit of 65536 bytes"),
            std::string::npos)
      << reply.body;
  // Far past twice the limit the server keeps no count, but it reads on
  // while the client sends, so the refusal is not lost to a TCP reset.
  const Exchange far_over =
      post_chunked(server.port(), server.ca_file(), "/compile",
                   std::string(8 << 20, 'A'), 64 << 10);
  EXPECT_EQ(far_over.status, 413) << far_over.body;
  // Under the limit, chunked is as good as a declared length.
  const Exchange chunked =
      post_chunked(server.port(), server.ca_file(), "/compile",
                   compile_body(project_.path()), 700);
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  expect_ordinary_run(server, project_.path());
}

TEST_F(ConnectionLimitsTest, JsonOfManyValuesIsRefusedAtItsFirstValue) {
  ServerOptions options;
  options.build_command = shell(kArtifactBuild);
  ServerFixture server(options);
  // 200 MiB of "1," made by doubling: appending two bytes at a time would
  // take minutes under the sanitizers.
  std::string items = "1,";
  const std::size_t size = 200u << 20;
  while (items.size() * 2 <= size) items += items;
  items += items.substr(0, size - items.size());
  items = "{\"name\":\"x\", \"zip\":[" + items + "1]}";
  const Exchange reply = server.post("/compile", items);
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.fields.value("error", "").find("name and zip, and no other"),
            std::string::npos);
  struct Case {
    const char* name;
    std::string body;
    const char* path;
  };
  const Case kCases[] = {
      {"another member", R"({"name":"x", "zip":"", "extra":"y"})", "/compile"},
      {"a repeated member", R"({"name":"x", "name":"y", "zip":""})",
       "/compile"},
      {"an object inside", R"({"id":{"id":"x"}})", "/status"},
      {"an array of ids", R"({"id":["a","b"]})", "/download"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.post(c.path, c.body).status, 400);
  }
  expect_ordinary_run(server, project_.path());
}

TEST_F(ConnectionLimitsTest, UploadsWithOverlappingOrTooManyEntries) {
  struct Case {
    const char* name;
    std::string zip;
    int status;
    const char* error_part;
  };
  const Case kCases[] = {
      {"overlapping entries", hostile_zip_base64({"overlap"}), 400,
       "overlaps another entry"},
      {"200,000 entries", hostile_zip_base64({"entries", "200000"}), 413,
       "limit of 100000 entries"},
  };
  ServerOptions options;
  options.build_command = shell(kArtifactBuild);
  ServerFixture server(options);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Exchange reply =
        server.post("/compile", "{\"name\":\"x\", \"zip\":\"" + c.zip + "\"}");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.fields.value("error", "").find(c.error_part),
              std::string::npos)
        << reply.body;
    EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));
  }
  expect_ordinary_run(server, project_.path());
}

// Sends `request` as it is over a verified TLS connection and returns the
// reply's status line ("" when none came).
std::string raw_exchange(const ServiceClient& server,
                         const std::string& request) {
  brax::testing::ProcessOptions with_request;
  with_request.input = request;
  const auto sent = run_process(
      {"python3", "-c",
       "import socket, ssl, sys\n"
       "context = ssl.create_default_context(cafile=sys.argv[2])\n"
       "s = context.wrap_socket(socket.create_connection(('127.0.0.1',"
       " int(sys.argv[1]))), server_hostname='localhost')\n"
       "s.sendall(sys.stdin.buffer.read())\n"
       "reply = b''\n"
       "while b'\\r\\n' not in reply:\n"
       "    more = s.recv(4096)\n"
       "    if not more: break\n"
       "    reply += more\n"
       "print(reply.split(b'\\r\\n')[0].decode())\n",
       std::to_string(server.port()), server.ca_file().string()},
      with_request);
  EXPECT_EQ(sent.exit_status, 0) << sent.err;
  return sent.out.substr(0, sent.out.find('\n'));
}

// A browser on another site's page may POST text/plain, a form or no type
// at all without asking first, and a name the attacker rebinds to this
// server's address arrives as the Host: neither makes a job. The same
// bytes with the server's own name and application/json do.
TEST_F(ConnectionLimitsTest, CrossSiteAndRebindingSubmitsMakeNoJob) {
  ServerOptions options;
  options.build_command = shell(kArtifactBuild);
  ServerFixture server(options);
  const std::string body = compile_body(project_.path());
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string host;
    std::string content_type;  // "" for no header
    const char* status_line;
  };
  const Case kCases[] = {
      {"text/plain", "localhost:" + port, "text/plain", "HTTP/1.1 415 "},
      {"a form", "localhost:" + port, "application/x-www-form-urlencoded",
       "HTTP/1.1 415 "},
      {"no type", "localhost:" + port, "", "HTTP/1.1 415 "},
      {"a rebound name", "brax.attacker.example:" + port, "application/json",
       "HTTP/1.1 421 "},
      {"no Host", "", "application/json", "HTTP/1.1 421 "},
      {"the client's own request", "localhost", "application/json",
       "HTTP/1.1 200 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST /compile HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    if (!c.content_type.empty())
      request += "Content-Type: " + c.content_type + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    const std::string status = raw_exchange(server, request);
    EXPECT_TRUE(status.starts_with(c.status_line)) << status;
    if (std::string(c.status_line) != "HTTP/1.1 200 ") {
      EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));
    }
  }
  expect_ordinary_run(server, project_.path());
}

}  // namespace
}  // namespace brax::server::testing
