// http_request against the loopback TLS test server with certificates made
// by the test.
#include "fun_http_request/http_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/tls_test_server.h"

namespace brax {
namespace {

using testing::ReplyEnd;
using testing::ServerCertificate;
using testing::TlsTestServer;

// A HeaderMap is sorted by name, and request_head writes its entries between Host and
// Content-Length, so the exact head expected further down depends on that position.
const HeaderMap kJson = {{"Content-Type", "application/json"}};

// Points the client at `server`. The trust-store probe runs once per
// process, so the CA file is set before the first connection of every
// process (death tests re-run the test in a fresh one).
void aim_at(const TlsTestServer& server, const std::string& host) {
  // The last argument 1 makes setenv overwrite. A test that starts a second server calls this
  // again, and the new values must replace those that SetUp put in the environment.
  for (const auto& [name, value] : server.client_environment())
    ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("BRAX_SERVER_HOST", host.c_str(), 1);
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server runs a thread; a forked child would lose it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The environment outlives a single test, so the host is set again here. Otherwise a test that
    // left an address literal behind would decide where the next one connects.
    aim_at(server_, "localhost");
  }

  TlsTestServer server_;
};

TEST_F(HttpRequestTest, SendsHeadAndBodyAsTwoWrites) {
  struct Case {
    const char* name;
    std::string body;
    const char* length_line;
  };
  // The second body is one character encoded as two bytes, so a length counted in characters would
  // give 1 and fail.
  const Case cases[] = {
      {"ascii", "abc", "Content-Length: 3\r\n"},
      {"length counts bytes", "\xC3\xA9", "Content-Length: 2\r\n"},
      {"empty body", "", "Content-Length: 0\r\n"},
  };
  // Replies are queued before the first request, because http_request returns only once it has
  // read a whole reply. Each call opens a new connection and uses up one of them.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    server_.reply_with("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    HttpResponse reply = http_request("/status", kJson, c.body);
    EXPECT_EQ(reply.status_code, "200");
    EXPECT_EQ(as_text(reply.body), "hello");
    // An ASSERT, since the next line indexes requests()[i] and must not run when the request was
    // not recorded.
    ASSERT_EQ(server_.requests().size(), i + 1);
    testing::ReceivedRequest request = server_.requests()[i];
    EXPECT_EQ(request.head(),
              std::string("POST /status HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/json\r\n") +
                  c.length_line + "Connection: close\r\n\r\n");
    EXPECT_EQ(request.body(), c.body);
    // http_request passes the head and the body to separate write_all calls; joining them into one
    // buffer would break this expectation.
    EXPECT_TRUE(request.head_in_own_records());
    // Nothing at all is written for an empty body.
    EXPECT_EQ(request.record_ends.size(), c.body.empty() ? 1u : 2u);
    EXPECT_EQ(request.server_name, "localhost");
  }
}

TEST_F(HttpRequestTest, ReadsFramedAndUnframedReplies) {
  // Chunks of 3 and 2 bytes join to "abcde". The extension ";x=y" is cut off before the size is
  // parsed, the 0 chunk ends the data and the blank line after it ends the trailer.
  server_.reply_with(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
  // With neither a length nor a chunked coding, the body is whatever arrives up to the end of the
  // stream.
  server_.reply_with("HTTP/1.1 201 Created\r\nServer: t\r\n\r\nto the end");
  server_.reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
                     ReplyEnd::kTcpClose);
  EXPECT_EQ(as_text(http_request("/a", {}, "x").body), "abcde");
  HttpResponse unframed = http_request("/b", {}, "x");
  EXPECT_EQ(unframed.status_code, "201");
  EXPECT_EQ(as_text(unframed.body), "to the end");
  // The announced length is read; the missing closure alert is never seen.
  EXPECT_EQ(as_text(http_request("/c", {}, "x").body), "ok");
}

// Keeps every report it hears as text: "<done> of <total or ?>", "finished".
class RecordedProgress final : public TransferProgress {
 public:
  // An absent total is recorded as "?", so the expected lists can tell an unknown length from a
  // known one.
  void advanced(std::uint64_t done,
                std::optional<std::uint64_t> total) override {
    reports.push_back(std::to_string(done) + " of " +
                      (total ? std::to_string(*total) : "?"));
  }
  void finished() override { reports.push_back("finished"); }

  std::vector<std::string> reports;
};

TEST_F(HttpRequestTest, ReportsTheRequestBodyAsItIsSent) {
  // 200 KiB is 204800 bytes: three slices of 65536 and a last one of 8192, so both full and
  // partial slices are covered.
  const std::string body(200 * 1024, 'u');
  for (int i = 0; i < 2; ++i)
    server_.reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The first request has no progress object, so its body goes out in a single write_all. It is
  // the baseline for the record comparison at the end.
  http_request("/compile", kJson, body);
  RecordedProgress upload;
  HttpResponse reply =
      http_request("/compile", kJson, body, {.request = &upload});
  EXPECT_EQ(as_text(reply.body), "ok");
  const std::vector<std::string> kReports = {
      "65536 of 204800", "131072 of 204800", "196608 of 204800",
      "204800 of 204800", "finished"};
  EXPECT_EQ(upload.reports, kReports);
  // Sent in slices, the body travels in the same TLS records as in one piece.
  std::vector<testing::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body(), body);
  // The two heads are identical, so the records can be compared one for one. A slice of 65536
  // bytes fills exactly four records of 16384, hence only the last record of the body is short.
  EXPECT_EQ(requests[1].record_ends, requests[0].record_ends);
}

TEST_F(HttpRequestTest, ReportsTheReplyBodyAsItArrives) {
  const std::string big(200 * 1024, 'd');
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
    std::vector<std::string> reports;
  };
  // Reports carry the running size of the body, not the slice: chunks of 3 and 2 bytes give 3,
  // then 5. When reading to the end, the fourth slice asks for 65536 bytes but gets 8192, and is
  // still reported before the end is noticed. An empty body yields no advance, only the final
  // "finished".
  const Case kCases[] = {
      {"announced length",
       "HTTP/1.1 200 OK\r\nContent-Length: 204800\r\n\r\n" + big,
       big,
       {"65536 of 204800", "131072 of 204800", "196608 of 204800",
        "204800 of 204800", "finished"}},
      {"chunked: no total",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde",
       {"3 of ?", "5 of ?", "finished"}},
      {"to the end: no total",
       "HTTP/1.1 200 OK\r\n\r\n" + big,
       big,
       {"65536 of ?", "131072 of ?", "196608 of ?", "204800 of ?", "finished"}},
      {"no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "",
       {"finished"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.reply_with(c.reply);
    RecordedProgress download;
    HttpResponse reply =
        http_request("/download", kJson, "{}", {.reply = &download});
    EXPECT_EQ(as_text(reply.body), c.body);
    EXPECT_EQ(download.reports, c.reports);
  }
}

// Address literals are matched against the certificate's IP entries and send
// no server name.
TEST_F(HttpRequestTest, ConnectsToAddressLiterals) {
  // The IPv6 literal comes last because GTEST_SKIP leaves the whole test; by then the IPv4 case
  // has already run.
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    if (std::string(host) == "::1" && !server_.has_ipv6())
      GTEST_SKIP() << "no IPv6 loopback";
    ::setenv("BRAX_SERVER_HOST", host, 1);
    server_.reply_with("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(http_request("/status", kJson, "{}").status_code, "204");
    testing::ReceivedRequest request = server_.requests().back();
    EXPECT_EQ(request.server_name, "");
    EXPECT_NE(request.head().find(std::string("Host: ") + host + "\r\n"),
              std::string::npos);
  }
}

TEST_F(HttpRequestTest, BadCertificatesFailTheHandshake) {
  struct Case {
    ServerCertificate certificate;
    const char* host;
    const char* verification;
  };
  // These texts become part of a regular expression, so the dot in "self.signed" matches a space
  // as well as a hyphen.
  const Case cases[] = {
      {ServerCertificate::kOtherHost, "localhost", "hostname mismatch"},
      {ServerCertificate::kOtherHost, "127.0.0.1", "IP address mismatch"},
      {ServerCertificate::kExpired, "localhost", "certificate has expired"},
      {ServerCertificate::kSelfSigned, "localhost", "self.signed certificate"},
      {ServerCertificate::kPartialWildcard, "localhost", "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verification);
    TlsTestServer bad(c.certificate);
    // Replaces the fixture's server as the target. The child of the death test repeats this step,
    // so it connects to the server it started itself.
    aim_at(bad, c.host);
    EXPECT_DEATH(http_request("/status", kJson, "{}"),
                 std::string("TLS handshake failed: .*certificate verify "
                             "failed.*certificate verification: ") +
                     c.verification);
  }
}

TEST_F(HttpRequestTest, BrokenConnectionsStopTheProcess) {
  struct Case {
    const char* name;
    std::string reply;
    ReplyEnd end;
    const char* message;
  };
  // The third reply has no length, so only the closure alert could tell a complete body from a cut
  // one. The fourth stops inside the headers, which leaves the client waiting until the time-out
  // of one second set below.
  const Case cases[] = {
      {"closed during the handshake", "", ReplyEnd::kCloseMidHandshake,
       "TLS handshake failed: .*certificate verification: ok"},
      {"closed inside a counted body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
       ReplyEnd::kCloseNotify,
       "Unexpected failure of an operation: .*ended after 4 of 10"},
      {"TCP close without closure alert", "HTTP/1.1 200 OK\r\n\r\npartial",
       ReplyEnd::kTcpClose,
       "Unexpected failure of an operation: .*unexpected eof while reading"},
      {"silent server", "HTTP/1.1 200 OK\r\n", ReplyEnd::kStall,
       "Unexpected failure of an operation: timed out waiting for the "
       "server \\(1 s\\)"},
  };
  ::setenv("BRAX_IO_TIMEOUT_SECONDS", "1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per case: a death test's child runs the whole test again,
    // so a shared reply queue would be consumed out of step.
    TlsTestServer server;
    aim_at(server, "localhost");
    server.reply_with(c.reply, c.end);
    EXPECT_DEATH(http_request("/status", kJson, "{}"), c.message);
  }
  ::unsetenv("BRAX_IO_TIMEOUT_SECONDS");
}

TEST_F(HttpRequestTest, ConnectFailuresStopTheProcess) {
  int free_port;
  {
    TlsTestServer gone;  // its port is closed again once it is destroyed
    free_port = gone.port();
  }
  struct Case {
    std::string port;
    const char* message;
  };
  // 65536 is one more than the highest TCP port, and "https" shows that service names are not
  // looked up. Error 111 is the Linux number for a refused connection.
  const Case cases[] = {
      {std::to_string(free_port),
       "Failed to connect to server: Connection refused \\(os error 111\\)"},
      {"https", "Failed to connect to server: invalid port"},
      {"65536", "Failed to connect to server: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ::setenv("BRAX_SERVER_PORT", c.port.c_str(), 1);
    EXPECT_DEATH(http_request("/status", kJson, "{}"), c.message);
  }
}

}  // namespace
}  // namespace brax
