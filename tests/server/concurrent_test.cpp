// Several clients at once: every job gets its own directory and its own
// artifacts back, and no more builds run at a time than there are workers.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

TEST(ConcurrentTest, JobsStayApartAndWorkersBoundTheBuildsRunning) {
  constexpr int kJobs = 5;
  // Not the default, so a server that ignores --workers runs fewer at once.
  constexpr int kWorkers = 3;
  TempDir shared;
  const std::string counter = (shared / "running").string();
  const std::string peak = (shared / "peak").string();
  // Counts the builds running at once under a lock and records the peak.
  const std::string count = "(flock 9; n=$(( $(cat " + counter +
                            " 2>/dev/null || echo 0) + STEP ));"
                            " echo $n > " +
                            counter + "; p=$(cat " + peak +
                            " 2>/dev/null || echo 0);"
                            " [ $n -gt $p ] && echo $n > " +
                            peak + "; true) 9>" + counter + ".lock";
  ServerOptions options;
  options.workers = kWorkers;
  // Every job is the one anonymous client's.
  options.client_builds = kWorkers;
  // The builds count each other through a file outside their jobs, which
  // the sandbox exists to forbid.
  options.sandbox.mode = SandboxMode::kNone;
  // Each build waits (30 s at most) until as many run as there are
  // workers, so the peak is the number the server lets run at once.
  const std::string wait_for_peers =
      "end=$(( $(date +%s) + 30 )); while [ \"$(cat " + peak + ")\" -lt " +
      std::to_string(kWorkers) +
      " ] && [ $(date +%s) -lt $end ]; do sleep 0.05; done; ";
  options.build_command =
      shell(std::regex_replace(count, std::regex("STEP"), "1") + "; " +
            wait_for_peers +
            "mkdir -p target/release; cp tag.txt target/release/app;"
            " chmod 755 target/release/app; " +
            std::regex_replace(count, std::regex("STEP"), "-1"));
  ServerFixture server(options);

  std::vector<std::future<std::string>> downloads;
  for (int i = 0; i < kJobs; ++i) {
    downloads.push_back(std::async(std::launch::async, [&server, i] {
      TempDir project;
      write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
      write_file(project / "tag.txt", "job " + std::to_string(i));
      const std::string id =
          server.compile(project.path()).fields.value("id", "");
      server.wait_for(id, "finished");
      const std::string zip = server.download(id).fields.value("zip", "");
      TempDir unpacked;
      write_file(unpacked / "a.zip", as_text(base64_decode(zip)));
      brax::testing::ProcessOptions in_unpacked;
      in_unpacked.working_directory = unpacked.path();
      run_process({"unzip", "-q", "a.zip"}, in_unpacked);
      return brax::testing::read_file(unpacked / "release/app");
    }));
  }
  for (int i = 0; i < kJobs; ++i)
    EXPECT_EQ(downloads[i].get(), "job " + std::to_string(i));
  const int most_at_once = std::stoi(brax::testing::read_file(peak));
  EXPECT_EQ(most_at_once, kWorkers);
  EXPECT_TRUE(server.jobs_removed());
}

}  // namespace
}  // namespace brax::server::testing
