// One server for a fleet of machines: three ports of one brax_server, with
// one state directory, build for the host, 32-bit ARM and 64-bit ARM. The
// same project comes back from each as a program of that machine's kind,
// which runs (under qemu-user for the boards); the operator sees every job
// with its target; and jobs of several targets, finished and queued, outlive
// a killed server, each built on its own target. Needs Debian's armhf and
// arm64 cross tools and Rust standard libraries (install-deps.sh --armhf
// --aarch64).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/server/server_fixture.h"
#include "support/server/server_process.h"
#include "support/target_server.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;
using brax::testing::kDebianCargo;
using brax::testing::kDebianCrates;
using brax::testing::Platform;

constexpr std::uint16_t kEmX8664 = 62;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint16_t kEmAarch64 = 183;

struct Board {
  const char* target;  // as --listen names it
  Platform platform;
};

// The host, and the boards run under qemu-user with their cross libc as the
// root their loader and libraries are found in.
const Board kBoards[] = {
    {"host", {"x86_64-unknown-linux-gnu", 2, kEmX8664, false, {}}},
    {"armv7-unknown-linux-gnueabihf",
     {"armv7-unknown-linux-gnueabihf",
      1,
      kEmArm,
      true,
      {"qemu-arm-static", "-L", "/usr/arm-linux-gnueabihf"}}},
    {"aarch64-unknown-linux-gnu",
     {"aarch64-unknown-linux-gnu",
      2,
      kEmAarch64,
      false,
      {"qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"}}},
};

const char* const kGreeting = "Hello from a binary built by brax_server!\n";

// The server's options: a port for each board, Debian's toolchain and
// crates, and `extra`.
std::vector<std::string> fleet_options(const std::vector<std::string>& extra) {
  std::vector<std::string> options = {"--cargo", kDebianCargo.string(),
                                      "--crates-dir", kDebianCrates.string()};
  for (const Board& board : kBoards)
    options.insert(options.end(),
                   {"--listen", std::string("127.0.0.1:0=") + board.target});
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}

// Submits `project` on the port of `board`; the job's id.
std::string submit(ServerProcess& server, const Board& board,
                   const fs::path& project) {
  const int port = server.port_for(board.target);
  EXPECT_NE(port, 0) << board.target;
  server.use_port(port);
  return server.compile(project).fields.value("id", "");
}

// Waits for the job to finish, downloads its hello and checks that it is a
// program of the board's kind that greets there.
void expect_hello_for(const ServerProcess& server, const std::string& id,
                      const Board& board) {
  SCOPED_TRACE(board.target);
  Exchange done = server.wait_for(id, "finished");
  // A queued job waits for the builds before it: a second minute.
  if (done.fields.value("status", "") == "queued" ||
      done.fields.value("status", "") == "running")
    done = server.wait_for(id, "finished");
  ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
  const std::string program = artifact_of(server.download(id), "release/hello");
  ASSERT_FALSE(program.empty());
  TempDir unpacked;
  const fs::path file = unpacked / "hello";
  write_file(file, program);
  ::chmod(file.c_str(), 0755);
  brax::testing::expect_elf_for(file, board.platform);
  const auto ran = brax::testing::run_on(board.platform, file);
  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_EQ(ran.out, kGreeting);
}

// The value of the sample `series` in a scrape; -1 when absent.
double sample_of(const std::string& scrape, const std::string& series) {
  const std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

fs::path hello_project() {
  return fs::path(BRAX_SOURCE_DIR) / "examples/hello";
}

TEST(FleetTest, EachPortBuildsForItsTarget) {
  TempDir state;
  ServerProcess server(state.path(), fleet_options({}));
  std::vector<std::string> ids;
  for (const Board& board : kBoards)
    ids.push_back(submit(server, board, hello_project()));

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Exchange done = server.wait_for(ids[i], "finished");
    EXPECT_NE(
        log_of(done).find(std::string(", for ") +
                          (i == 0 ? "the host" : kBoards[i].target) + "\n"),
        std::string::npos)
        << log_of(done);
  }
  // The operator's views, each job with its target: the scrape, the status
  // page's data and the jobs command.
  const fs::path control = state / "control.sock";
  const std::string scrape = control_get(control, "/metrics").body;
  brax::testing::ProcessOptions scraped;
  scraped.input = scrape;
  const auto checked = run_process({"promtool", "check", "metrics"}, scraped);
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  const std::string overview = control_get(control, "/ops/jobs").body;
  const auto listed = run_process(
      {BRAX_SERVER_PATH, "jobs", "--state-dir", state.path().string()});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(kBoards[i].target);
    const std::string target = kBoards[i].target;
    EXPECT_EQ(sample_of(scrape, "brax_builds_total{target=\"" + target +
                                    "\",result=\"succeeded\"}"),
              1)
        << scrape;
    EXPECT_EQ(sample_of(scrape, "brax_builds_total{target=\"" + target +
                                    "\",result=\"failed\"}"),
              0)
        << scrape;
    EXPECT_TRUE(std::regex_search(
        overview, std::regex("\\{[^}]*\"id\":\"" + ids[i] +
                             "\"[^}]*\"target\":\"" + target + "\"")))
        << overview;
    EXPECT_TRUE(std::regex_search(
        listed.out, std::regex(ids[i] + " .* hello +" + target + " +default ")))
        << listed.out;
  }
  EXPECT_NE(overview.find("\"target\":\"host, armv7-unknown-linux-gnueabihf, "
                          "aarch64-unknown-linux-gnu\""),
            std::string::npos)
      << overview;

  for (std::size_t i = 0; i < ids.size(); ++i)
    expect_hello_for(server, ids[i], kBoards[i]);
  // Each job's line in the server's log, once its program went out.
  const std::string& log = server.output_so_far();
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\\{[^\n]*\"event\":\"job\"[^\n]*\"id\":\"" + ids[i] +
                        "\"[^\n]*\"target\":\"" + kBoards[i].target + "\"")))
        << log;
}

TEST(FleetTest, JobsOfEveryTargetOutliveARestart) {
  TempDir state;
  // A build script that holds the one worker while the server is killed.
  TempDir slow;
  write_file(slow / "Cargo.toml",
             "[package]\nname = \"slow\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n");
  write_file(slow / "build.rs",
             "fn main() { println!(\"cargo:warning=held\"); "
             "std::thread::sleep(std::time::Duration::from_secs(120)); }\n");
  write_file(slow / "src/main.rs", "fn main() {}\n");
  const std::vector<std::string> options = fleet_options({"--workers", "1"});

  auto first = std::make_unique<ServerProcess>(state.path(), options);
  const Board& arm = kBoards[1];
  const std::string finished = submit(*first, arm, hello_project());
  EXPECT_EQ(first->wait_for(finished, "finished").fields.value("status", ""),
            "finished");
  const std::string held = submit(*first, kBoards[0], slow.path());
  EXPECT_EQ(first->wait_for(held, "running").fields.value("status", ""),
            "running");
  // Queued behind it: one job for each other target.
  const std::string queued_arm64 = submit(*first, kBoards[2], hello_project());
  const std::string queued_host = submit(*first, kBoards[0], hello_project());
  for (const std::string& id : {queued_arm64, queued_host})
    EXPECT_EQ(first->status(id).fields.value("status", ""), "queued");
  first->kill_now();

  ServerProcess second(state.path(), options);
  second.use_port(second.port_for("host"));
  const Exchange ended = second.wait_for(held, "error");
  EXPECT_EQ(ended.fields.value("status", ""), "error");
  EXPECT_NE(log_of(ended).find("the server restarted while the build ran"),
            std::string::npos)
      << log_of(ended);
  expect_hello_for(second, queued_arm64, kBoards[2]);
  expect_hello_for(second, queued_host, kBoards[0]);
  expect_hello_for(second, finished, arm);
}

}  // namespace
}  // namespace brax::server::testing
