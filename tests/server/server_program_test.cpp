// The brax_server executable itself: what it prints for its clients, that a
// port already taken ends it instead of being shared, and a clean stop on
// SIGTERM that keeps the jobs.
#include <gtest/gtest.h>

#include <regex>

#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::BackgroundProcess;
using brax::testing::TempDir;

TEST(ServerProgramTest, PrintsItsTrustLineRefusesATakenPortAndStopsCleanly) {
  TempDir state;
  TempDir other_state;
  {
    // Debian's cargo, whatever a rustup proxy on PATH would say: the server
    // refuses to start with a cargo that cannot build.
    BackgroundProcess server({BRAX_SERVER_PATH, "--port", "0", "--state-dir",
                              state.path().string(), "--cargo",
                              "/usr/bin/cargo"});
    EXPECT_EQ(server.wait_for_line("export SSL_CERT_FILE="),
              "  export SSL_CERT_FILE=" + (state / "tls/ca.pem").string());
    const std::string listening = server.wait_for_line("listening on");
    std::smatch port;
    ASSERT_TRUE(std::regex_search(
        listening, port, std::regex("https://127\\.0\\.0\\.1:([0-9]+) ")))
        << server.output();

    const auto second = brax::testing::run_process(
        {BRAX_SERVER_PATH, "--port", port[1].str(), "--state-dir",
         other_state.path().string(), "--cargo", "/usr/bin/cargo"});
    // A refused start, not a crash: status 1 and the reason.
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.err.find("brax_server: Failed to listen on 127.0.0.1 "
                              "port " +
                              port[1].str()),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(std::filesystem::exists(state / "jobs"));
  }
  // The destructor sent SIGTERM and waited: the jobs stay for the next start.
  EXPECT_TRUE(std::filesystem::exists(state / "jobs"));
  EXPECT_TRUE(std::filesystem::exists(state / "jobs.db"));
}

}  // namespace
}  // namespace brax::server
