// The transfer progress of whole runs: drawn on standard error when that is a
// terminal (a pseudo-terminal here), never in the transcript, never on a
// pipe.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <random>

#include "fun_base64/base64.h"
#include "support/whole_run.h"

namespace brax::testing {
namespace {

const std::string kGreen = "\x1b[32m", kBlue = "\x1b[34m", kReset = "\x1b[0m";
const std::string kErase = "\r\x1b[K";

std::string drawn(std::string_view text) {
  return "\r" + std::string(text) + "\x1b[K";
}

std::string status_finished() {
  return http_reply("200 OK", "{\"status\":\"finished\",\"log\":\"" +
                                  base64_encode(as_bytes("Compiling demo\n")) +
                                  "\"}");
}

// The download reply's body, an archive holding target/release/app.
std::string download_body() {
  std::string zip = make_zip({{"release/app", "binary"}});
  return "{\"zip\":\"" + base64_encode(as_bytes(zip)) + "\"}";
}

std::string chunked_reply(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// A body of `size` bytes (below 1 KiB, so shown in bytes) done of `total`.
std::string bytes_of(std::size_t size, std::size_t total) {
  return std::to_string(size) + " B of " + std::to_string(total) + " B (" +
         std::to_string(size * 100 / total) + "%)";
}

TEST(TransferProgress, ShownOnATerminalOnlyAndErasedBeforeAnythingElse) {
  const std::string body = download_body();
  ASSERT_LT(body.size(), 1000u);  // one report, a size in bytes
  struct Case {
    const char* name;
    std::string download_reply;
    std::string download_line;  // what the download's one drawing says
    bool aborts;
  };
  const Case kCases[] = {
      {"announced length", http_reply("200 OK", body),
       "Downloading: " + bytes_of(body.size(), body.size()), false},
      {"chunked: bytes only", chunked_reply(body),
       "Downloading: " + std::to_string(body.size()) + " B", false},
      {"cut short: the report follows the erase",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
           std::string(500, ' '),
       "Downloading: " + bytes_of(500, 1000), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server;
    CargoProject projects[2];
    ProcessResult runs[2];
    const StderrMode kModes[] = {StderrMode::kCapture, StderrMode::kTerminal};
    for (int i = 0; i < 2; ++i) {
      server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
      server.reply_with(status_finished());
      server.reply_with(c.download_reply);
      runs[i] = projects[i].run_client_against(server, StdoutMode::kCapture,
                                               kModes[i]);
    }
    const ProcessResult& piped = runs[0];
    const ProcessResult& on_terminal = runs[1];

    EXPECT_EQ(on_terminal.out, piped.out);
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("Uploading"), std::string::npos) << piped.err;
    // The second run's submission, the one made with the terminal.
    const std::size_t submitted = server.requests().at(3).body().size();
    ASSERT_LT(submitted, 1000u);
    const std::string progress =
        drawn("Uploading: " + bytes_of(submitted, submitted)) + kErase +
        drawn(c.download_line) + kErase;
    if (c.aborts) {
      EXPECT_EQ(piped.signal_number, SIGABRT);
      EXPECT_EQ(on_terminal.signal_number, SIGABRT);
      EXPECT_EQ(on_terminal.err.substr(0, progress.size() + 13),
                progress + "brax_client: ");
      EXPECT_NE(on_terminal.err.find("ended after 500 of 1000"),
                std::string::npos);
    } else {
      EXPECT_TRUE(piped.exited && piped.exit_status == 0) << piped.err;
      EXPECT_TRUE(on_terminal.exited && on_terminal.exit_status == 0);
      EXPECT_EQ(piped.err, "");
      EXPECT_EQ(on_terminal.err, progress);
      EXPECT_EQ(read_file(projects[1] / "target/release/app"), "binary");
      EXPECT_EQ(on_terminal.out,
                std::string(kBanner) +
                    "Step 2: Packing local Project\n"
                    "Step 3: Submitting job to Server...\n" +
                    kGreen + "Job submitted! ID: 42" + kReset +
                    "\nStep 4: Server does compilation...\n" + kBlue +
                    "Compiling demo\n" + kReset + kGreen +
                    "\n[OK] Compilation successful!" + kReset +
                    "\nStep 5: Downloading build artifacts\n"
                    "Step 6: Finished. Artifacts unpacked to /target\n");
    }
  }
}

// Bytes Deflate cannot shrink, so a transfer is as large as they are.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// On a terminal 36 columns wide the full line ("Downloading: 4.1 KiB of 4.1
// KiB (100%)") would wrap, and every redraw would leave a line behind: each
// drawing takes the short form and stays within 35 columns.
TEST(TransferProgress, FitsANarrowTerminal) {
  CargoProject project;
  write_file(project / "src/data.bin", noise(2000, 1));
  const std::string body =
      "{\"zip\":\"" +
      base64_encode(as_bytes(make_zip({{"release/app", noise(3000, 2)}}))) +
      "\"}";
  TlsTestServer server;
  server.reply_with(http_reply("200 OK", R"({"id":"42"})"));
  server.reply_with(status_finished());
  server.reply_with(http_reply("200 OK", body));
  ProcessOptions options;
  options.working_directory = project.dir().path();
  options.environment = server.client_environment();
  options.stderr_mode = StderrMode::kTerminal;
  options.terminal_columns = 36;

  const ProcessResult run = run_client(options);

  EXPECT_TRUE(run.exited && run.exit_status == 0) << run.err;
  ASSERT_GT(server.requests().at(0).body().size(), 2048u);
  ASSERT_GT(body.size(), 4096u);
  EXPECT_EQ(run.err, drawn("Uploading: 100%") + kErase +
                         drawn("Downloading: 100%") + kErase);
}

}  // namespace
}  // namespace brax::testing
