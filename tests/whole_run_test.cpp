// Whole runs of the built client against the loopback TLS test server.
#include "support/whole_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "fun_base64/base64.h"

namespace brax::testing {
namespace {

const std::string kGreen = "\x1b[32m", kBlue = "\x1b[34m", kRed = "\x1b[31m",
                  kReset = "\x1b[0m";

std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

std::string status_reply(std::string_view status, std::string_view log) {
  return http_reply("200 OK", "{\"status\":\"" + std::string(status) +
                                  "\",\"log\":\"" + b64(log) + "\"}");
}

std::string until_step4(std::string_view id = "42") {
  return std::string(BANNER) +
         "Step 2: Packing local Project\n"
         "Step 3: Submitting job to Server...\n" +
         kGreen + "Job submitted! ID: " + std::string(id) + kReset +
         "\nStep 4: Server does compilation...\n";
}

void expect_abort(const ProcessResult& result, std::string_view message) {
  EXPECT_EQ(result.signal_number, SIGABRT) << result.err;
  EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
}

TEST(WholeRun, SuccessfulBuildWritesTheTranscriptAndTheArtifacts) {
  CargoProject project;
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  server.reply_with(status_reply("finished", "Compiling demo\n"));
  std::string zip = make_zip({{"release/", ""}, {"release/app", "binary"}});
  server.reply_with(http_reply("200 OK", "{\"zip\":\"" + b64(zip) + "\"}"));

  ProcessResult result = project.run_client_against(server);

  EXPECT_EQ(result.out,
            until_step4() + kBlue + "Compiling demo\n" + kReset + kGreen +
                "\n[OK] Compilation successful!" + kReset +
                "\nStep 5: Downloading build artifacts\n"
                "Step 6: Finished. Artifacts unpacked to /target\n");
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
  EXPECT_EQ(read_file(project / "target/release/app"), "binary");

  std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].head().substr(0, 24), "POST /compile HTTP/1.1\r\n");
  EXPECT_EQ(requests[0].body().substr(0, 23), R"({"name":"demo", "zip":")");
  EXPECT_EQ(requests[1].head().substr(0, 23), "POST /status HTTP/1.1\r\n");
  EXPECT_EQ(requests[1].body(), R"({ "id":"42" })");
  EXPECT_EQ(requests[2].head().substr(0, 25), "POST /download HTTP/1.1\r\n");
  EXPECT_EQ(requests[2].body(), R"({ "id":"42" })");
}

TEST(WholeRun, SubmittedArchiveHoldsTheProjectForAnIndependentReader) {
  CargoProject project;
  write_file(project / "target/debug/old", "left out");
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", "{}"));
  ProcessResult result = project.run_client_against(server);
  expect_abort(result, "Server did not return a Job ID");

  std::string body = server.requests().at(0).body();
  std::size_t start = body.find("\"zip\":\"") + 7;
  Bytes archive = base64_decode(body.substr(start, body.size() - start - 2));
  TempDir scratch;
  write_file(scratch / "sent.zip", as_text(archive));
  ProcessResult listing =
      run_process({"unzip", "-Z1", (scratch / "sent.zip").string()});
  EXPECT_EQ(listing.out, "Cargo.toml\nsrc/main.rs\n");
  EXPECT_EQ(run_process({"unzip", "-tq", (scratch / "sent.zip").string()})
                .exit_status,
            0);
}

TEST(WholeRun, UnexpectedSubmissionStatusPrintsTheDebugBlockAndGoesOn) {
  CargoProject project;
  TlsTestServer server;
  server.reply_with(http_reply("202 Accepted", R"({"id":"7"})"));
  server.reply_with(http_reply("200 OK", R"({"status":"error"})"));

  ProcessResult result = project.run_client_against(server);

  std::string expected = std::string(BANNER) +
                         "Step 2: Packing local Project\n"
                         "Step 3: Submitting job to Server...\n"
                         "--- DEBUG INFO ---\n"
                         "Status Code: 202\n"
                         "Headers: {\"Content-Length\": \"10\"}\n"
                         "Body: {\"id\":\"7\"}\n"
                         "------------------\n" +
                         kGreen + "Job submitted! ID: 7" + kReset +
                         "\nStep 4: Server does compilation...\n" + kRed +
                         "\n[ERROR] Compilation failed!" + kReset + kRed +
                         "Error Detail: " + kReset + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_TRUE(result.exited && result.exit_status == 1);
  EXPECT_FALSE(std::filesystem::exists(project / "target"));
}

TEST(WholeRun, LogIsPrintedAsItGrowsAndRepeatedInFullOnFailure) {
  CargoProject project;
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  for (const char* log : {"abc", "abcdef", "abcdef", "xy"})
    server.reply_with(status_reply("running", log));
  server.reply_with(status_reply("error", "xyzuvwq"));

  ProcessResult result = project.run_client_against(server);

  EXPECT_EQ(result.out, until_step4() + kBlue + "abc" + kReset + kBlue + "def" +
                            kReset + kBlue + "q" + kReset + kRed +
                            "\n[ERROR] Compilation failed!" + kReset + kRed +
                            "Error Detail: xyzuvwq" + kReset + "\n");
  EXPECT_TRUE(result.exited && result.exit_status == 1);
}

TEST(WholeRun, EarlyEndsAfterTheBuild) {
  struct Case {
    const char* name;
    std::string download_reply;
    std::string last_line;
  };
  const Case kCases[] = {
      {"no zip field", http_reply("404 Not Found", R"({"error":"none"})"),
       "Error: No zip found in download response.\n"},
      {"not an archive",
       http_reply("200 OK", "{\"zip\":\"" + b64("junk") + "\"}"),
       "Error: Failed to unpack artifacts: not a ZIP archive\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    TlsTestServer server;
    server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
    server.reply_with(status_reply("finished", ""));
    server.reply_with(c.download_reply);
    ProcessResult result = project.run_client_against(server);
    EXPECT_EQ(result.out, until_step4() + kGreen +
                              "\n[OK] Compilation successful!" + kReset +
                              "\nStep 5: Downloading build artifacts\n" +
                              c.last_line);
    EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
  }
}

TEST(WholeRun, FatalStopsEndThroughAbortWithTheirMessage) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    const char* message;
  };
  const Case kCases[] = {
      {"no job id",
       {{http_reply("200 OK", R"({"job":"42"})")}},
       "Server did not return a Job ID"},
      {"log not Base64",
       {{http_reply("200 OK", R"({"id":"42"})")},
        {http_reply("200 OK",
                    "{\"status\":\"running\",\"log\":\"QUJD\nQUJD\"}")}},
       "Failed to decode Base64 data: InvalidByte(4, 10)"},
      {"closed mid-body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":",
         ReplyEnd::kCloseNotify}},
       "Unexpected failure"},
      {"TCP close without closure alert",
       {{"HTTP/1.1 200 OK\r\n\r\n{\"id\":\"42\"}", ReplyEnd::kTcpClose}},
       "Unexpected failure"},
      {"closed mid-handshake",
       {{"", ReplyEnd::kCloseMidHandshake}},
       "TLS handshake failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    TlsTestServer server;
    for (const ScriptedReply& reply : c.replies)
      server.reply_with(reply.raw, reply.end);
    expect_abort(project.run_client_against(server), c.message);
  }
}

TEST(WholeRun, ReplyThatNeverComesTimesOut) {
  CargoProject project;
  TlsTestServer server;
  server.reply_with("", ReplyEnd::kStall);
  ProcessOptions options;
  options.working_directory = project.dir().path();
  options.environment = server.client_environment();
  options.environment["BRAX_IO_TIMEOUT_SECONDS"] = "1";
  expect_abort(run_client(options), "timed out waiting for the server");
}

TEST(WholeRun, UntrustedOrMisnamedServerCertificateStopsTheHandshake) {
  for (ServerCertificate bad :
       {ServerCertificate::kOtherHost, ServerCertificate::kExpired,
        ServerCertificate::kSelfSigned, ServerCertificate::kPartialWildcard}) {
    SCOPED_TRACE(static_cast<int>(bad));
    CargoProject project;
    TlsTestServer server(bad);
    ProcessResult result = project.run_client_against(server);
    expect_abort(result, "TLS handshake failed");
    EXPECT_EQ(result.out, std::string(BANNER) +
                              "Step 2: Packing local Project\n"
                              "Step 3: Submitting job to Server...\n");
  }
}

TEST(WholeRun, RefusedConnectionStopsWithTheSystemError) {
  CargoProject project;
  int closed_port;
  {
    TlsTestServer server;  // take a free port, then close it
    closed_port = server.port();
  }
  ProcessOptions options;
  options.working_directory = project.dir().path();
  options.environment = {{"BRAX_SERVER_HOST", "127.0.0.1"},
                         {"BRAX_SERVER_PORT", std::to_string(closed_port)}};
  expect_abort(run_client(options),
               "Failed to connect to server: Connection refused");
}

TEST(WholeRun, ManifestEnds) {
  TempDir empty;
  ProcessOptions options;
  options.working_directory = empty.path();
  ProcessResult missing = run_client(options);
  EXPECT_EQ(missing.out, BANNER);
  expect_abort(missing, "Failed to read Cargo.toml: No such file or directory");

  write_file(empty / "Cargo.toml", "[package\nname = \"x\"\n");
  ProcessResult invalid =
      run_process({client_path().string(), "--ignored", "argument"}, options);
  EXPECT_EQ(invalid.out.substr(0, BANNER.size() + 32),
            std::string(BANNER) + "Failed to parse Cargo.toml: TOML");
  EXPECT_TRUE(invalid.exited && invalid.exit_status == 1);
}

TEST(WholeRun, StandardOutputThatCannotBeWritten) {
  CargoProject project;
  write_file(project / "Cargo.toml", "not toml at all");
  ProcessOptions options;
  options.working_directory = project.dir().path();

  options.stdout_mode = StdoutMode::kReaderGone;
  expect_abort(run_client(options), "standard output: Broken pipe");

  options.stdout_mode = StdoutMode::kClosed;
  ProcessResult closed = run_client(options);
  EXPECT_TRUE(closed.exited && closed.exit_status == 1) << closed.err;
  EXPECT_EQ(closed.err, "");
}

}  // namespace
}  // namespace brax::testing
