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
  options.workers = 2;
  // The builds count each other through a file outside their jobs, which
  // the sandbox exists to forbid.
  options.sandbox.mode = SandboxMode::kNone;
  options.build_command =
      shell(std::regex_replace(count, std::regex("STEP"), "1") +
            "; mkdir -p target/release; cp tag.txt target/release/app;"
            " chmod 755 target/release/app; sleep 0.3; " +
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
  EXPECT_GE(most_at_once, 1);
  EXPECT_LE(most_at_once, 2);
  EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));
}

}  // namespace
}  // namespace brax::server::testing
