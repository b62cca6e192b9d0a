// Memory under floods stays bounded, against real servers on loopback: 400
// polls of a long log left unread cost about one log while another poll is
// answered; a large download streams from disk, and one cut off by a kill -9
// is whole after the restart; bodies past --max-body-memory are refused
// while small requests pass. The server's peak resident set is read from
// /proc: each bound sits far below what a copy per reply would take.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "support/background_process.h"
#include "support/server/server_fixture.h"
#include "support/server/server_process.h"
#include "support/server/slow_client.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;
using brax::testing::BackgroundProcess;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A field of /proc/PID/status in bytes (VmHWM, VmRSS); 0 when missing.
std::uint64_t memory_of(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  ADD_FAILURE() << "no " << field << " for process " << pid;
  return 0;
}

// AddressSanitizer holds freed memory in a quarantine, which the resident
// set would count as kept: the servers whose memory is measured here reuse
// what they free at once, as an ordinary build does.
void reuse_freed_memory() {
  std::string options = "quarantine_size_mb=0";
  if (const char* set = std::getenv("ASAN_OPTIONS"); set != nullptr && *set)
    options = std::string(set) + ":" + options;
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// Starts the process's peak resident set afresh from its current one.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
}

std::string raw_post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A project whose build is `script`, with `files` beside it.
struct Project {
  explicit Project(const std::string& script,
                   const std::map<std::string, std::string>& files = {}) {
    write_file(dir / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(dir / "build.sh", script);
    for (const auto& [name, text] : files) write_file(dir / name, text);
  }
  TempDir dir;
};

constexpr char kArtifactBuild[] =
    "mkdir -p target/release; echo ok > target/release/app;"
    " chmod 755 target/release/app";

const std::vector<std::string> kUnconfined = {"--sandbox", "none",
                                              "--build-shell", "sh ./build.sh"};

std::string submit(const ServiceClient& client, const Project& project) {
  const Exchange reply = client.compile(project.dir.path());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.fields.value("id", "");
}

TEST(FloodTest, UnreadPollsOfALongLogCostAboutOneLog) {
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  TempDir state;
  TempDir scratch;
  reuse_freed_memory();
  ServerProcess server(state.path(), kUnconfined);
  // Past the 8 MiB the log keeps, printed as the build goes: the polls
  // below follow it as it grows.
  const Project talkative("head -c 6400000 /dev/urandom | base64 | tee " +
                          (scratch / "printed").string() + "; " +
                          kArtifactBuild);
  const std::string id = submit(server, talkative);
  const Exchange done = server.wait_for(id, "finished");
  ASSERT_EQ(done.fields.value("status", ""), "finished");
  const std::string log = log_of(done);
  const std::string printed = brax::testing::read_file(scratch / "printed");
  ASSERT_GT(printed.size(), 8 * kMiB);
  // The server's own lines first, then what fits of the output.
  const std::size_t at = log.find(printed.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(log.compare(at, 8 * kMiB - at, printed, 0, 8 * kMiB - at) == 0);
  EXPECT_NE(log.find("log truncated at 8388608 bytes"), std::string::npos);
  const std::string other = submit(server, Project(kArtifactBuild));
  ASSERT_EQ(server.wait_for(other, "finished").fields.value("status", ""),
            "finished");

  reset_peak(server.pid());
  const std::uint64_t before = memory_of(server.pid(), "VmHWM");
  std::vector<SlowClient> unread;
  for (int i = 0; i < 400; ++i)
    unread.emplace_back(server.port(), true,
                        raw_post("/status", "{\"id\":\"" + id + "\"}"));
  const Exchange unrelated = server.status(other);
  EXPECT_EQ(unrelated.status, 200) << unrelated.body;
  EXPECT_EQ(unrelated.fields.value("status", ""), "finished");
  // The replies' text alone would be 400 x 11.2 MiB; one log's raw bytes
  // and text are under 20 MiB, beside 400 connections' TLS buffers (37 MiB
  // in all, measured).
  const std::uint64_t grown = memory_of(server.pid(), "VmHWM") - before;
  EXPECT_LT(grown, 160 * kMiB) << grown / kMiB << " MiB";
}

TEST(FloodTest, ALargeDownloadStreamsAndOutlivesAKill) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir state;
  // 16 MiB that do not compress: the archive is as large, its text 21 MiB,
  // far more than the connection's buffers take while the client waits.
  std::string blob(16 * kMiB, '\0');
  std::mt19937_64 random(20);
  for (std::size_t i = 0; i < blob.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&blob[i], &word, 8);
  }
  const Project large(
      "mkdir -p target/release; cp blob target/release/app;"
      " chmod 755 target/release/app",
      {{"blob", blob}});
  reuse_freed_memory();
  auto first = std::make_unique<ServerProcess>(state.path(), kUnconfined);
  const std::string id = submit(*first, large);
  ASSERT_EQ(first->wait_for(id, "finished").fields.value("status", ""),
            "finished");

  // A client that reads the start of the reply and then waits.
  BackgroundProcess cut(
      {"python3", "-c",
       "import socket, ssl, sys, time\n"
       "port, ca, job = sys.argv[1:4]\n"
       "context = ssl.create_default_context(cafile=ca)\n"
       "s = context.wrap_socket(socket.create_connection(('127.0.0.1',"
       " int(port))), server_hostname='localhost')\n"
       "body = '{\"id\":\"%s\"}' % job\n"
       "s.sendall(('POST /download HTTP/1.1\\r\\nHost: localhost\\r\\n"
       "Content-Type: application/json\\r\\nContent-Length: %d\\r\\n\\r\\n%s'"
       " % (len(body), body)).encode())\n"
       "print(s.recv(64).split(b'\\r\\n')[0].decode(), flush=True)\n"
       "time.sleep(60)\n",
       std::to_string(first->port()), first->ca_file().string(), id});
  ASSERT_NE(cut.wait_for_line("HTTP/1.1 200 OK"), "") << cut.output();
  first->kill_now();
  first.reset();

  ServerProcess second(state.path(), kUnconfined);
  reset_peak(second.pid());
  const std::uint64_t before = memory_of(second.pid(), "VmHWM");
  const Exchange download = second.download(id);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.content_length, std::to_string(download.body.size()));
  // Compared without gtest's diff of 16 MiB.
  EXPECT_TRUE(artifact_of(download, "release/app") == blob);
  // Read whole, the archive and its text would be 37 MiB, the archive alone
  // 16 (streamed: under 2 MiB measured, about 10 under AddressSanitizer,
  // whose allocator keeps memory of its own).
  const std::uint64_t grown = memory_of(second.pid(), "VmHWM") - before;
  EXPECT_LT(grown, 16 * kMiB) << grown / kMiB << " MiB";
}

TEST(FloodTest, BodiesPastTheBodyMemoryAre503WhileSmallRequestsPass) {
  ::signal(SIGPIPE, SIG_IGN);
  ServerOptions options;
  options.max_body_memory = 8 * kMiB;
  options.build_command = shell("sh ./build.sh");
  options.sandbox.mode = SandboxMode::kNone;
  ServerFixture server(options);
  // Two uploads under way, each declaring 4 MiB, hold the whole bound.
  std::vector<SlowClient> held;
  for (int i = 0; i < 2; ++i)
    held.emplace_back(server.port(), true,
                      "POST /compile HTTP/1.1\r\nHost: localhost\r\n"
                      "Content-Type: application/json\r\n"
                      "Content-Length: 4194304\r\n\r\n{\"name\":\"x\",");
  const std::string fat(kMiB, ' ');  // no JSON: 400 once admitted
  // Until the server has read both header blocks (30 s at most).
  const auto answer_while = [&](int status) {
    Exchange reply;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      reply = server.post("/compile", fat);
    } while (reply.status == status &&
             std::chrono::steady_clock::now() < give_up);
    return reply;
  };
  const Exchange refused = answer_while(400);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.fields.value("error", "").find("--max-body-memory"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(server.status(std::string(32, '0')).status, 404);
  EXPECT_EQ(server.get("/livez").status, 200);
  const std::string id = submit(server, Project(kArtifactBuild));
  EXPECT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
            "finished");
  // The uploads gone, their share is free again.
  held.clear();
  EXPECT_EQ(answer_while(503).status, 400);
}

}  // namespace
}  // namespace brax::server::testing
