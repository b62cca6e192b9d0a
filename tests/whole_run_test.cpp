// Whole runs of the built client against the loopback TLS test server.
#include "support/whole_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "fun_base64/base64.h"

namespace brax::testing {
namespace {

// Expected transcripts compare these colour codes byte for byte, so a different colour, or a reset
// moved to the other side of a newline, fails a test even though the visible text is the same.
const std::string kGreen = "\x1b[32m", kBlue = "\x1b[34m", kRed = "\x1b[31m",
                  kReset = "\x1b[0m";

std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// The log travels as Base64, so newlines and control bytes in it need no JSON escaping here. The
// status is pasted in raw and must therefore be plain text without quotes or backslashes.
std::string status_reply(std::string_view status, std::string_view log) {
  return http_reply("200 OK", "{\"status\":\"" + std::string(status) +
                                  "\",\"log\":\"" + b64(log) + "\"}");
}

// Standard output up to the first poll, for a submission answered with status 200. Any other
// status puts a debug block between step 3 and the job line, so tests of that path spell out the
// whole text instead.
std::string until_step4(std::string_view id = "42") {
  return std::string(kBanner) +
         "Step 2: Packing local Project\n"
         "Step 3: Submitting job to Server...\n" +
         kGreen + "Job submitted! ID: " + std::string(id) + kReset +
         "\nStep 4: Server does compilation...\n";
}

// Checks for death by SIGABRT, not for an exit code: failures that the client reports and survives
// end with exit status 1 and are checked separately. The message may stand anywhere in standard
// error. Both checks are non-fatal, so the caller goes on after a mismatch.
void expect_abort(const ProcessResult& result, std::string_view message) {
  EXPECT_EQ(result.signal_number, SIGABRT) << result.err;
  EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
}

TEST(WholeRun, SuccessfulBuildWritesTheTranscriptAndTheArtifacts) {
  CargoProject project;
  TlsTestServer server;
  // Replies are used in the order they are queued, one per request: here submission, one status
  // poll, then download.
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  server.reply_with(status_reply("finished", "Compiling demo\n"));
  // An entry name ending in a slash is a folder in a ZIP archive, so the unpacker meets both a
  // folder and a file inside it.
  std::string zip = make_zip({{"release/", ""}, {"release/app", "binary"}});
  server.reply_with(http_reply("200 OK", "{\"zip\":\"" + b64(zip) + "\"}"));

  ProcessResult result = project.run_client_against(server);

  EXPECT_EQ(result.out,
            until_step4() + kBlue + "Compiling demo\n" + kReset + kGreen +
                "\n[OK] Compilation successful!" + kReset +
                "\nStep 5: Downloading build artifacts\n"
                "Step 6: Finished. Artifacts unpacked to /target\n");
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
  // Archive paths are relative to target/, so release/app lands in target/release/app.
  EXPECT_EQ(read_file(project / "target/release/app"), "binary");

  std::vector<ReceivedRequest> requests = server.requests();
  // Fatal on purpose: the lines below index three requests and would read past the end of a
  // shorter list.
  ASSERT_EQ(requests.size(), 3u);
  // The substring lengths equal the expected texts: "POST /compile HTTP/1.1" is 22 characters, and
  // the line end makes 24. The other two request lines differ only by the length of their path,
  // giving 23 and 25.
  EXPECT_EQ(requests[0].head().substr(0, 24), "POST /compile HTTP/1.1\r\n");
  EXPECT_EQ(requests[0].body().substr(0, 23), R"({"name":"demo", "zip":")");
  EXPECT_EQ(requests[1].head().substr(0, 23), "POST /status HTTP/1.1\r\n");
  EXPECT_EQ(requests[1].body(), R"({ "id":"42" })");
  EXPECT_EQ(requests[2].head().substr(0, 25), "POST /download HTTP/1.1\r\n");
  EXPECT_EQ(requests[2].body(), R"({ "id":"42" })");
}

TEST(WholeRun, SubmittedArchiveHoldsTheProjectForAnIndependentReader) {
  CargoProject project;
  // Sits in Cargo's output folder, so it must be missing from the listing checked below.
  write_file(project / "target/debug/old", "left out");
  TlsTestServer server;
  // An empty object has no job id, so the client stops right after submitting and one scripted
  // reply is enough.
  server.reply_with(http_reply("200 OK", "{}"));
  ProcessResult result = project.run_client_against(server);
  expect_abort(result, "Server did not return a Job ID");

  std::string body = server.requests().at(0).body();
  // The searched text is 7 characters long, so adding 7 moves from its first character to the
  // first Base64 character.
  std::size_t start = body.find("\"zip\":\"") + 7;
  // The body ends with a closing quote and brace after the Base64 text; the 2 taken off the length
  // drops them.
  Bytes archive = base64_decode(body.substr(start, body.size() - start - 2));
  TempDir scratch;
  write_file(scratch / "sent.zip", as_text(archive));
  ProcessResult listing =
      run_process({"unzip", "-Z1", (scratch / "sent.zip").string()});
  // unzip -Z1 prints bare names in archive order, so this fixes the order of the entries as well
  // as their names.
  EXPECT_EQ(listing.out, "Cargo.toml\nsrc/main.rs\n");
  // The -t option makes unzip unpack every entry in memory and compare its CRC, so exit status 0
  // covers the stored data, which the listing does not.
  EXPECT_EQ(run_process({"unzip", "-tq", (scratch / "sent.zip").string()})
                .exit_status,
            0);
}

// The names in the archive the client submits to `server`, sorted, read by
// an independent reader (unzip). The server's reply ends the run after the
// submission.
std::string submitted_names(const CargoProject& project) {
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", "{}"));
  expect_abort(project.run_client_against(server),
               "Server did not return a Job ID");
  std::string body = server.requests().at(0).body();
  std::size_t start = body.find("\"zip\":\"") + 7;
  Bytes archive = base64_decode(body.substr(start, body.size() - start - 2));
  TempDir scratch;
  write_file(scratch / "sent.zip", as_text(archive));
  ProcessOptions options;
  // Running inside the scratch folder lets the shell command name sent.zip directly, with no path
  // to quote.
  options.working_directory = scratch.path();
  // LC_ALL=C makes sort compare bytes, the same order std::sort gives the expected names. Under
  // another locale Cargo.toml could move behind lower-case names and fail the comparison.
  return run_process({"sh", "-c", "unzip -Z1 sent.zip | LC_ALL=C sort"},
                     options)
      .out;
}

// Cargo's output folder is left out; a source folder of the same name, such
// as the module folder src/target/, is uploaded.
TEST(WholeRun, UploadLeavesOutCargoOutputFoldersOnly) {
  // Each path in files is created in a fresh project, with the path itself as contents. Each name
  // in sent must end with a newline, because the loop below splits on it.
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::string sent;  // besides Cargo.toml and src/main.rs
  };
  // The top-level target/ is dropped without any marker in it. Deeper folders named target are
  // dropped when they hold CACHEDIR.TAG or .rustc_info.json, as in the third case; src/target/ in
  // the first case has neither and is sent.
  const Case kCases[] = {
      {"module folder src/target",
       {"src/target/mod.rs", "target/debug/demo"},
       "src/target/mod.rs\n"},
      {"names that only contain target",
       {"targets.rs", "my_target_dir/a.rs", "src/retarget.rs"},
       "my_target_dir/a.rs\nsrc/retarget.rs\ntargets.rs\n"},
      {"a member's output folders, marked by cargo",
       {"member/target/CACHEDIR.TAG", "member/target/debug/m",
        "tool/target/.rustc_info.json", "tool/target/release/t",
        "member/src/lib.rs"},
       "member/src/lib.rs\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    for (const char* file : c.files) write_file(project / file, file);
    std::vector<std::string> names = {"Cargo.toml", "src/main.rs"};
    std::string expected;
    // Cuts sent at its newlines: "a\nb\n" gives "a" with at moving to 2, then "b" with at moving
    // to 4, where find fails and the loop ends. An empty string adds no names.
    for (std::size_t at = 0, end;
         (end = c.sent.find('\n', at)) != std::string::npos; at = end + 1)
      names.push_back(c.sent.substr(at, end - at));
    // The two standard files are merged with the case's own names, so the list has to be sorted
    // again to match the sorted listing.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) expected += name + "\n";
    EXPECT_EQ(submitted_names(project), expected);
  }
}

TEST(WholeRun, UnexpectedSubmissionStatusPrintsTheDebugBlockAndGoesOn) {
  CargoProject project;
  TlsTestServer server;
  // A 202 is not the expected 200, yet the reply carries a usable id, so the client must print the
  // debug block and still go on to poll.
  server.reply_with(http_reply("202 Accepted", R"({"id":"7"})"));
  // This reply has no log field. The client treats that as an empty log: no blue text appears and
  // the error detail is blank.
  server.reply_with(http_reply("200 OK", R"({"status":"error"})"));

  ProcessResult result = project.run_client_against(server);

  // The body {"id":"7"} is 10 bytes long, which is the Content-Length shown in the headers line.
  std::string expected = std::string(kBanner) +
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
  // The build failed before any download, so the output folder must not have been created.
  EXPECT_FALSE(std::filesystem::exists(project / "target"));
}

TEST(WholeRun, LogIsPrintedAsItGrowsAndRepeatedInFullOnFailure) {
  CargoProject project;
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  // The logs grow, repeat and then shrink, which covers each way a poll can relate to the one
  // before.
  for (const char* log : {"abc", "abcdef", "abcdef", "xy"})
    server.reply_with(status_reply("running", log));
  server.reply_with(status_reply("error", "xyzuvwq"));

  ProcessResult result = project.run_client_against(server);

  // The client prints what lies past the longest length shown so far and does not compare
  // contents. "abc" is printed whole, "abcdef" adds "def", the repeat and the shorter "xy" add
  // nothing, and "xyzuvwq" has 7 characters against 6 already shown, so "q" appears. The error
  // detail then gives the last log in full.
  EXPECT_EQ(result.out, until_step4() + kBlue + "abc" + kReset + kBlue + "def" +
                            kReset + kBlue + "q" + kReset + kRed +
                            "\n[ERROR] Compilation failed!" + kReset + kRed +
                            "Error Detail: xyzuvwq" + kReset + "\n");
  EXPECT_TRUE(result.exited && result.exit_status == 1);
}

// Failures after a successful build are reported on standard output and end with exit status 1,
// not through abort.
TEST(WholeRun, EarlyEndsAfterTheBuild) {
  struct Case {
    const char* name;
    std::string download_reply;
    std::string last_line;
  };
  // The 404 is not reported as such: what ends the first run is the missing zip field. In the
  // second the field is valid Base64, so the failure comes from the unpacker.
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
    // An empty log prints nothing, not even a pair of colour codes, so the green success line
    // follows step 4 directly.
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
    // One entry for each request the client makes before it stops; the last one causes the
    // failure.
    std::vector<ScriptedReply> replies;
    const char* message;
  };
  // In the Base64 case a raw newline follows the four characters QUJD, hence position 4 and byte
  // value 10. The mid-body case declares 100 bytes and sends 6. The TCP close case delivers
  // complete JSON but no length, so only the closure alert could show that the body was not cut
  // short; without it the reply must be refused.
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
  // The server takes the request and then neither answers nor closes, so nothing but the client's
  // own timeout can end the run.
  server.reply_with("", ReplyEnd::kStall);
  ProcessOptions options;
  options.working_directory = project.dir().path();
  options.environment = server.client_environment();
  // One second keeps the test short, since it has to wait out the whole timeout.
  options.environment["BRAX_IO_TIMEOUT_SECONDS"] = "1";
  expect_abort(run_client(options), "timed out waiting for the server");
}

TEST(WholeRun, UntrustedOrMisnamedServerCertificateStopsTheHandshake) {
  for (ServerCertificate bad :
       {ServerCertificate::kOtherHost, ServerCertificate::kExpired,
        ServerCertificate::kSelfSigned, ServerCertificate::kPartialWildcard}) {
    SCOPED_TRACE(static_cast<int>(bad));
    CargoProject project;
    // No reply is queued: the client must give up during the handshake, before it sends a request.
    TlsTestServer server(bad);
    ProcessResult result = project.run_client_against(server);
    expect_abort(result, "TLS handshake failed");
    // Packing and the step 3 line come before the connection, so they appear even though the
    // server is rejected.
    EXPECT_EQ(result.out, std::string(kBanner) +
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
  // Built by hand because the server object is gone by now. The connection fails before TLS
  // starts, so host and port are all this run needs.
  options.environment = {{"BRAX_SERVER_HOST", "127.0.0.1"},
                         {"BRAX_SERVER_PORT", std::to_string(closed_port)}};
  expect_abort(run_client(options),
               "Failed to connect to server: Connection refused");
}

TEST(WholeRun, SettingsThatCannotBeReadStopTheRunAndNameTheVariable) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // Covers text that is no number, zero, an unknown suffix, a negative number, and a suffix on the
  // entry count. Suffixes as such are not refused everywhere: a later test sets
  // BRAX_MAX_REPLY_BYTES to "32M".
  const Case kCases[] = {
      {"BRAX_IO_TIMEOUT_SECONDS", "abc"}, {"BRAX_IO_TIMEOUT_SECONDS", "0"},
      {"BRAX_MAX_REPLY_BYTES", "1T"},     {"BRAX_MAX_REPLY_BYTES", "-1"},
      {"BRAX_MAX_ENTRIES", "100k"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    CargoProject project;
    TlsTestServer server;
    ProcessOptions options;
    options.working_directory = project.dir().path();
    options.environment = server.client_environment();
    options.environment[c.variable] = c.value;
    ProcessResult result = run_client(options);
    // The report reads: variable, "must be", a description of what is accepted, then the rejected
    // value in quotes. Only the two ends are checked, so the description can be reworded freely.
    expect_abort(result,
                 "brax_client: " + std::string(c.variable) + " must be ");
    EXPECT_NE(result.err.find(", not \"" + std::string(c.value) + "\""),
              std::string::npos)
        << result.err;
    // Not even the banner is printed, and no request arrives: the settings are checked before the
    // run does anything visible.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(server.requests().empty());
  }
}

// TLS failures the user can fix get a hint line after the report, which
// itself stays as it was.
TEST(WholeRun, FixableTlsFailuresEndWithAHint) {
  TempDir scratch;
  // A folder with the name of a certificate file exists but cannot be read as one. That gives
  // error 21 where the missing file gives error 2, so the hint has to carry the real system error.
  std::filesystem::create_directory(scratch / "bundle.pem");
  const std::string missing = (scratch / "missing.pem").string();
  const std::string folder = (scratch / "bundle.pem").string();
  struct Case {
    const char* name;
    bool certificate_required;
    std::map<std::string, std::string> settings;
    const char* report;  // the report's first line starts so
    std::string hint;    // empty: no hint line
  };
  const TestPki& pki = TestPki::instance();
  // The second case is the control: with a certificate presented, the run gets as far as the empty
  // reply and must end without a hint. The first case fixes only the program's prefix in the
  // report, not the step at which the refusal shows up.
  const Case kCases[] = {
      {"certificate required, none set",
       true,
       {},
       "brax_client: ",
       "hint: the server asks for a client certificate; BRAX_CLIENT_CERT and "
       "BRAX_CLIENT_KEY name the certificate and key files to present\n"},
      {"certificate required and presented",
       true,
       {{"BRAX_CLIENT_CERT",
         pki.client_certificate_file(ClientCertificate::kAlice).string()},
        {"BRAX_CLIENT_KEY",
         pki.client_key_file(ClientCertificate::kAlice).string()}},
       "brax_client: Server did not return a Job ID\n",
       ""},
      {"SSL_CERT_FILE missing",
       false,
       {{"SSL_CERT_FILE", missing}},
       "brax_client: TLS handshake failed: ",
       "hint: SSL_CERT_FILE names " + missing +
           ", which cannot be read: No such file or directory (os error 2)\n"},
      {"SSL_CERT_FILE a folder",
       false,
       {{"SSL_CERT_FILE", folder}},
       "brax_client: TLS handshake failed: ",
       "hint: SSL_CERT_FILE names " + folder +
           ", which cannot be read: Is a directory (os error 21)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    TlsTestServer server;
    if (c.certificate_required) server.require_client_certificate();
    server.reply_with(http_reply("200 OK", "{}"));
    ProcessOptions options;
    options.working_directory = project.dir().path();
    options.environment = server.client_environment();
    // Applied after the server's own environment, so a case's value replaces one already set under
    // the same name.
    for (const auto& [name, value] : c.settings)
      options.environment[name] = value;
    ProcessResult result = run_client(options);
    EXPECT_EQ(result.signal_number, SIGABRT) << result.err;
    // Stricter than expect_abort: the report has to be the very first thing on standard error.
    EXPECT_EQ(result.err.substr(0, std::strlen(c.report)), c.report)
        << result.err;
    // The report is one line, then the hint when there is one.
    const std::size_t line_end = result.err.find('\n');
    // Fatal because npos + 1 wraps to 0, and the next check would then compare the whole text as
    // if it were the hint.
    ASSERT_NE(line_end, std::string::npos) << result.err;
    // Compares everything after the first line, so an empty hint also proves that nothing follows
    // the report.
    EXPECT_EQ(result.err.substr(line_end + 1), c.hint) << result.err;
  }
}

TEST(WholeRun, ManifestEnds) {
  TempDir empty;
  ProcessOptions options;
  options.working_directory = empty.path();
  ProcessResult missing = run_client(options);
  // The banner comes before the manifest is read, so it is all that standard output holds.
  EXPECT_EQ(missing.out, kBanner);
  expect_abort(missing, "Failed to read Cargo.toml: No such file or directory");

  // The table header is never closed, so the file can be read but is not valid TOML. Unlike the
  // missing file, this ends with exit status 1 and a message on standard output.
  write_file(empty / "Cargo.toml", "[package\nname = \"x\"\n");
  ProcessResult invalid = run_client(options);
  // 32 is the length of "Failed to parse Cargo.toml: TOML". The parser's own wording after it is
  // left unchecked.
  EXPECT_EQ(invalid.out.substr(0, kBanner.size() + 32),
            std::string(kBanner) + "Failed to parse Cargo.toml: TOML");
  EXPECT_TRUE(invalid.exited && invalid.exit_status == 1);
}

// Only a run without arguments builds: --help and --version print, and
// anything else is a mistake, told before any file is read or any
// connection made.
TEST(WholeRun, HelpVersionAndMistakesOnTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    const char* out_part;  // "" for nothing on standard output
    const char* err_part;  // "" for nothing on standard error
  };
  // An option counts only when it stands alone. "--help now" is refused for "now" and "build
  // --help" for "build", so the first argument that does not fit is the one named. The version is
  // matched up to "0." so that releases do not break the test.
  const Case kCases[] = {
      {{"--help"}, 0, "Usage: brax_client.exe [--help | --version]", ""},
      {{"--version"}, 0, "brax_client.exe 0.", ""},
      {{"--frobnicate"}, 2, "", "unexpected argument \"--frobnicate\""},
      {{"-h"}, 2, "", "unexpected argument \"-h\""},
      {{"--help", "now"}, 2, "", "unexpected argument \"now\""},
      {{"build", "--help"}, 2, "", "unexpected argument \"build\""},
  };
  CargoProject project;
  // One project and one server serve all the cases, because no case may touch either; the checks
  // after the loop cover every run at once.
  TlsTestServer server;  // never asked
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> argv = {client_path().string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ProcessOptions options;
    options.working_directory = project.dir().path();
    options.environment = server.client_environment();
    // Starts the program through run_process with its own argument list, while the other tests run
    // the client without arguments.
    const ProcessResult result = run_process(argv, options);
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (*c.out_part == '\0') {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(c.out_part), std::string::npos) << result.out;
    }
    if (*c.err_part == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
      // Mistakes also print the usage text, on standard error, leaving standard output empty for
      // scripts that read it.
      EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(project / "target"));
}

TEST(WholeRun, StandardOutputThatCannotBeWritten) {
  CargoProject project;
  // An invalid manifest makes the run short: with a working standard output it would print its
  // message and exit with status 1.
  write_file(project / "Cargo.toml", "not toml at all");
  ProcessOptions options;
  options.working_directory = project.dir().path();

  // A pipe whose reader has gone is a real write failure and must be reported.
  options.stdout_mode = StdoutMode::kReaderGone;
  expect_abort(run_client(options), "standard output: Broken pipe");

  // A standard output closed from the start is not an error: the output is dropped silently, and
  // the run keeps the exit status 1 it would have had anyway.
  options.stdout_mode = StdoutMode::kClosed;
  ProcessResult closed = run_client(options);
  EXPECT_TRUE(closed.exited && closed.exit_status == 1) << closed.err;
  EXPECT_EQ(closed.err, "");
}

// A broken or hostile server: what it can make the client hold, write or
// print is bounded, and each case ends in the ordinary report.

// Runs the client in `project` against `server` with `extra` settings; an
// AddressSanitizer build keeps freed memory resident in its quarantine,
// which would hide what the program itself holds.
ProcessResult run_hostile(
    const CargoProject& project, const TlsTestServer& server,
    const std::map<std::string, std::string>& extra = {}) {
  ProcessOptions options;
  options.working_directory = project.dir().path();
  options.environment = server.client_environment();
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to the caller's options, not put in their place, so settings made for the whole test
  // run stay in force.
  options.environment["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
  for (const auto& [name, value] : extra) options.environment[name] = value;
  options.measure_peak_memory = true;
  return run_client(options);
}

// Peak memory of a run with tiny replies, the floor the hostile runs are
// measured against.
long baseline_peak_kib() {
  // A static local is set once, so the baseline run happens at the first call and later calls
  // reuse its figure. That run ends with a failed build and never downloads anything.
  static const long peak = [] {
    CargoProject project;
    TlsTestServer server;
    server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
    server.reply_with(status_reply("error", "x"));
    return run_hostile(project, server).peak_memory_kib;
  }();
  return peak;
}

// Peak memory is reported in KiB, so 48 * kMib stands for 48 MiB, or 49152 KiB.
constexpr long kMib = 1024;  // in KiB

TEST(HostileServer, EndlessRepliesEndInAReadFailureWithBoundedMemory) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* message;
  };
  // The chunk size is hexadecimal: 1000 is 4096, and it must match the number of data bytes or the
  // framing itself would be invalid.
  const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
  std::string header_lines;
  for (int i = 0; i < 1000; ++i) header_lines += "X-A: 1\r\n";
  // The third string of a reply is sent again and again. The header block needs that, since
  // header_lines holds exactly the 1000 permitted lines and the next one breaks the limit. The
  // declared length case sends no body at all, so the client has to refuse it from the header
  // alone. 8388608 bytes is 8 MiB, the limit set for these runs.
  const Case kCases[] = {
      {"endless header line",
       {"HTTP/1.1 200 OK\r\nX-Long: ", ReplyEnd::kTcpClose,
        std::string(65536, 'a')},
       "a reply line is longer than 65536 bytes"},
      {"endless header block",
       {"HTTP/1.1 200 OK\r\n", ReplyEnd::kTcpClose, header_lines},
       "the reply has more than 1000 header lines"},
      {"endless unframed body",
       {"HTTP/1.1 200 OK\r\n\r\n", ReplyEnd::kTcpClose,
        std::string(65536, 'x')},
       "the reply body is longer than the limit of 8388608 bytes"},
      {"endless chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        ReplyEnd::kTcpClose, chunk},
       "the reply body is longer than the limit of 8388608 bytes"},
      {"declared length past the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
       "the reply body is longer than the limit of 8388608 bytes"},
      {"endless interim replies",
       {"HTTP/1.1 100 Continue\r\n\r\n", ReplyEnd::kTcpClose,
        "HTTP/1.1 102 Processing\r\n\r\n"},
       "the server sent more than 8 interim (1xx) replies"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    TlsTestServer server;
    server.reply_with(c.reply);
    ProcessResult result =
        run_hostile(project, server, {{"BRAX_MAX_REPLY_BYTES", "8388608"}});
    expect_abort(result, c.message);
    // The margin is well above the 8 MiB reply limit, leaving room for TLS and allocator overhead,
    // yet a client that kept reading without a bound would soon pass it.
    EXPECT_LT(result.peak_memory_kib, baseline_peak_kib() + 48 * kMib);
  }
}

// A body without an end, read up to the limit: its room is taken once, so the
// client never holds an old and a new copy together while the body grows.
TEST(HostileServer, EndlessBodyHoldsLittleMoreThanTheLimit) {
  const long kLimitKib = 32 * kMib;
  // 10000 in hexadecimal is 65536, the number of data bytes that follow.
  const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
  const ScriptedReply kReplies[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", ReplyEnd::kTcpClose, std::string(65536, 'x')},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       ReplyEnd::kTcpClose, chunk},
  };
  for (const ScriptedReply& reply : kReplies) {
    SCOPED_TRACE(reply.raw);
    CargoProject project;
    TlsTestServer server;
    server.reply_with(reply);
    ProcessResult result =
        run_hostile(project, server, {{"BRAX_MAX_REPLY_BYTES", "32M"}});
    expect_abort(result,
                 "the reply body is longer than the limit of 33554432 bytes");
    // The allowance is 32768 + 8192 = 40960 KiB. A buffer that grew by doubling would hold 16 MiB
    // and 32 MiB together during its last copy, 49152 KiB, and fail here.
    EXPECT_LE(result.peak_memory_kib - baseline_peak_kib(),
              kLimitKib + kLimitKib / 4)
        << "peak " << result.peak_memory_kib << " KiB, baseline "
        << baseline_peak_kib() << " KiB";
  }
}

// Interim replies before the final one, as a server or a proxy may send
// them, are passed over: the run goes on as without them.
TEST(HostileServer, InterimRepliesArePassedOver) {
  struct Case {
    const char* name;
    std::string interim;
  };
  // The 102 reply declares 9 bytes, but a 1xx reply has no body. A client that believed the header
  // would swallow the start of the next status line and lose its place.
  const Case kCases[] = {
      {"one", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"several, with headers",
       "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 102 Processing\r\nContent-Length: 9\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    TlsTestServer server;
    // Interim replies come before both the submission reply and the status reply, so skipping them
    // has to work for each request, not just the first.
    server.reply_with(c.interim + http_reply("200 OK", R"({"id":"42"})"));
    server.reply_with(c.interim + status_reply("error", "failed\n"));
    ProcessResult result = run_hostile(project, server);
    EXPECT_EQ(result.out, until_step4() + kBlue + "failed\n" + kReset + kRed +
                              "\n[ERROR] Compilation failed!" + kReset + kRed +
                              "Error Detail: failed\n" + kReset + "\n");
    EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
  }
}

// Logs that grow to 48 MiB: the client holds the reply, the previous log and
// the new one no more than three times the log's size.
TEST(HostileServer, FollowingAGrowingLogStaysWithinThreeTimesItsSize) {
  const std::size_t kLogSize = std::size_t{48} << 20;
  std::string log;
  // Each line contains its own offset, so the lines differ and text printed from a wrong position
  // would not match.
  while (log.size() < kLogSize)
    log += "line " + std::to_string(log.size()) + "\n";
  // The last line usually runs past the target size; cutting it makes the log exactly 50331648
  // bytes, which the memory bound relies on.
  log.resize(kLogSize);
  CargoProject project;
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  // The first poll carries half the log, so at the second one the client holds a large earlier log
  // and must print just the other half.
  server.reply_with(status_reply("running", log.substr(0, kLogSize / 2)));
  server.reply_with(status_reply("error", log));
  ProcessResult result = run_hostile(project, server);
  EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
  std::string expected = until_step4() + kBlue + log.substr(0, kLogSize / 2) +
                         kReset + kBlue + log.substr(kLogSize / 2) + kReset +
                         kRed + "\n[ERROR] Compilation failed!" + kReset +
                         kRed + "Error Detail: " + log + kReset + "\n";
  EXPECT_TRUE(result.out == expected);  // too large to print on a mismatch
  long used = result.peak_memory_kib - baseline_peak_kib();
  // The bound is 144 MiB. Base64 turns the 48 MiB log into a 64 MiB reply; with the decoded log
  // and the earlier 24 MiB one that makes 136 MiB, so there is no room for another full copy.
  EXPECT_LE(used, 3 * static_cast<long>(kLogSize >> 10))
      << "peak " << result.peak_memory_kib << " KiB, baseline "
      << baseline_peak_kib() << " KiB";
}

// ZIP numbers are stored low byte first, so the loop starts at the highest byte: 2E 00 00 00 gives
// 46. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
// others, and at() throws on an offset outside the archive.
std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The reverse of get_u32: overwrites four bytes in place, low byte first, so no other offset in
// the archive moves.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(at + i) = static_cast<char>(value >> (8 * i));
}

// Offsets of the central headers of an archive without a comment.
std::vector<std::size_t> central_headers(const std::string& zip) {
  // The end record is 22 bytes when it carries no comment, so it starts exactly that far from the
  // end.
  std::size_t end = zip.size() - 22;
  // The entry count is 16 bits wide; the mask removes the neighbouring field that the 32-bit read
  // brings along.
  std::size_t count = get_u32(zip, end + 8) & 0xFFFF;
  std::vector<std::size_t> headers;
  for (std::size_t at = get_u32(zip, end + 16); headers.size() < count;) {
    headers.push_back(at);
    // One read covers two 16-bit fields, the name length in the low half and the extra field
    // length in the high half.
    std::size_t lengths = get_u32(zip, at + 28);
    // A central header has 46 fixed bytes, then name, extra field and comment. With the 9-byte
    // name release/a and neither of the others, the next header starts 55 bytes further on.
    at += 46 + (lengths & 0xFFFF) + (lengths >> 16) +
          (get_u32(zip, at + 32) & 0xFFFF);
  }
  return headers;
}

TEST(HostileServer, ArtifactsThatWouldFillTheDiskFailTheUnpack) {
  std::string overlapping =
      make_zip({{"release/a", std::string(1000, 'a')}, {"release/b", "b"}});
  std::vector<std::size_t> headers = central_headers(overlapping);
  // Offset 42 of a central header says where the entry's local header starts. Copying the first
  // entry's value into the second makes both names unpack the same data.
  put_u32(overlapping, headers[1] + 42, get_u32(overlapping, headers[0] + 42));

  std::map<std::string, std::string> many;
  for (int i = 0; i < 4096; ++i) many["f" + std::to_string(i)] = "x";
  std::string oversized = make_zip(many);
  // Offset 24 holds the unpacked size. 0xFFFFFFFE is the largest value that does not stand for a
  // ZIP64 size, and 4096 entries of 4294967294 bytes add up to the 17592186036224 in the expected
  // message.
  for (std::size_t header : central_headers(oversized))
    put_u32(oversized, header + 24, 0xFFFFFFFE);

  struct Case {
    const char* name;
    std::string zip;
    std::string failure;
    std::map<std::string, std::string> settings;
  };
  // The last case uses the untouched archive of 4096 entries with a limit of 4095, one too few, so
  // the count alone is what fails it.
  const Case kCases[] = {
      {"entries sharing one compressed block",
       overlapping,
       "release/a: its data overlaps another entry's",
       {}},
      {"sizes past the free space",
       oversized,
       "the artifacts need 17592186036224 bytes, but the file system of "
       "target has only ",
       {}},
      {"more entries than the limit",
       make_zip(many),
       "the archive holds more than the limit of 4095 entries "
       "(BRAX_MAX_ENTRIES)\n",
       {{"BRAX_MAX_ENTRIES", "4095"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CargoProject project;
    TlsTestServer server;
    server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
    server.reply_with(status_reply("finished", ""));
    server.reply_with(http_reply("200 OK", "{\"zip\":\"" + b64(c.zip) + "\"}"));
    ProcessResult result = run_hostile(project, server, c.settings);
    std::string start = until_step4() + kGreen +
                        "\n[OK] Compilation successful!" + kReset +
                        "\nStep 5: Downloading build artifacts\n"
                        "Error: Failed to unpack artifacts: " +
                        c.failure;
    // Compares just the beginning, because the message about free space goes on with a number that
    // depends on the machine.
    EXPECT_EQ(result.out.substr(0, start.size()), start);
    EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
    // The first files of the archives must be absent too: the checks run over the whole archive
    // before anything is written.
    EXPECT_FALSE(std::filesystem::exists(project / "target/release/a"));
    EXPECT_FALSE(std::filesystem::exists(project / "target/f0"));
  }
}

TEST(HostileServer, ControlSequencesReachTheTerminalHarmless) {
  CargoProject project;
  TlsTestServer server;
  // The id is x, a backslash, then a raw escape sequence ending in a bell byte. The backslash
  // starts no valid JSON escape, and the client keeps it as an ordinary character.
  const std::string body = "{\"id\":\"x\\\x1b]52;c;aGk=\x07\"}";
  // The escape sequence is attached to the status code with no space between, so it becomes part
  // of the code. That is no longer 200, which brings up the debug block with yet more server text
  // in it.
  server.reply_with(http_reply("202\x1b[2J Accepted", body));
  server.reply_with(status_reply(
      "error",
      "\x1b[1;31mred\x1b[0m \x1b]0;title\x07\x1b[2J\x1b[1;1H\xC2\x9B\n"));

  ProcessResult result = run_hostile(project, server);

  const std::string id = "x\\^[]52;c;aGk=^G";
  // Colour sequences pass through unchanged. The title, clear-screen and cursor sequences have
  // their escape byte shown as ^[ and the bell as ^G, and C2 9B, the one-character form of the
  // sequence start, becomes the replacement character EF BF BD. The newline stays.
  const std::string log =
      "\x1b[1;31mred\x1b[0m ^[]0;title^G^[[2J^[[1;1H\xEF\xBF\xBD\n";
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "Step 2: Packing local Project\n"
                            "Step 3: Submitting job to Server...\n"
                            "--- DEBUG INFO ---\n"
                            "Status Code: 202^[[2J\n"
                            "Headers: {\"Content-Length\": \"" +
                            std::to_string(body.size()) +
                            "\"}\n"
                            "Body: {\"id\":\"" +
                            id +
                            "\"}\n"
                            "------------------\n" +
                            kGreen + "Job submitted! ID: " + id + kReset +
                            "\nStep 4: Server does compilation...\n" + kBlue +
                            log + kReset + kRed +
                            "\n[ERROR] Compilation failed!" + kReset + kRed +
                            "Error Detail: " + log + kReset + "\n");
  EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
  EXPECT_EQ(server.requests().at(1).body(),
            "{ \"id\":\"x\\\\\\u001b]52;c;aGk=\\u0007\" }");
}

TEST(HostileServer, TemporaryLeftByAKilledRunIsRemoved) {
  CargoProject project;
  // The leftover lies in the same folder as the app artifact that this run unpacks, and its name
  // is built from that artifact's name.
  write_file(project / "target/release/.app.brax-Ab12Cd", "half an artifact");
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  server.reply_with(status_reply("finished", ""));
  std::string zip = make_zip({{"release/app", "binary"}});
  server.reply_with(http_reply("200 OK", "{\"zip\":\"" + b64(zip) + "\"}"));
  ProcessResult result = run_hostile(project, server);
  EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
  EXPECT_EQ(read_file(project / "target/release/app"), "binary");
  EXPECT_FALSE(
      std::filesystem::exists(project / "target/release/.app.brax-Ab12Cd"));
}

// 16 MiB that Deflate cannot shrink, more than socket buffers hold, keeps the
// client sending long after the server has gone.
TEST(HostileServer, ServerClosingWhileTheSubmissionIsSentStops) {
  CargoProject project;
  // A fixed seed produces the same bytes in every run, so the size of the submission does not
  // vary.
  std::mt19937 random(7);
  std::string noise(16 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  write_file(project / "src/noise.bin", noise);
  TlsTestServer server;
  server.reply_with("", ReplyEnd::kCloseWhileReceiving);
  ProcessResult result = run_hostile(project, server);
  // The system's reason after the colon is left open, since a peer that has gone can show up as a
  // reset connection or as a broken pipe.
  expect_abort(result, "brax_client: Failed to send content: ");
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "Step 2: Packing local Project\n"
                            "Step 3: Submitting job to Server...\n");
}

}  // namespace
}  // namespace brax::testing
