// The client's own platform end to end: brax_server, started as its own
// program with --target set to the platform this test runs on, builds the
// example projects (one with Debian's crates) for it; the client unpacks the
// binaries where a local build would have put them, they are ELF files for
// that platform and they run. Cross-built for armhf and run under qemu-user,
// this is the reference platform's whole road: the armhf client, a native
// server cross-compiling, armhf binaries run in the emulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/target_server.h"

namespace brax::testing {
namespace {

namespace fs = std::filesystem;

TEST(TargetBuildTest, TheClientGetsBinariesForItsOwnPlatform) {
  ASSERT_TRUE(fs::exists(kDebianCargo))
      << "scripts/install-deps.sh installs Debian's Rust toolchain";
  ASSERT_TRUE(fs::is_directory(kDebianCrates))
      << "scripts/install-deps.sh installs the example's crates";
  const Platform platform = this_platform();
  TargetServer server(BRAX_SERVER_PROGRAM, platform.triple);
  ASSERT_NE(server.port(), 0);

  struct Case {
    const char* example;
    const char* input;
    const char* output;
  };
  const Case kCases[] = {
      {"hello", "", "Hello from a binary built by brax_server!\n"},
      {"wordcount", "the cat and the hat and the bat\n",
       R"({"bytes":32,"lines":1,"sha256":")"
       "110917a343cc686b5c3ede42bb1778086de1f1bbccdcfff6fa9fd0dc1f653e02"
       R"(","top":[{"count":3,"word":"the"},{"count":2,"word":"and"},)"
       R"({"count":1,"word":"bat"}],"words":8})"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.example);
    TempDir project;
    const fs::path example = fs::path(BRAX_SOURCE_DIR) / "examples" / c.example;
    fs::copy(example / "Cargo.toml", project / "Cargo.toml");
    fs::copy(example / "src", project / "src", fs::copy_options::recursive);

    const ProcessResult run = build_remotely(server, project.path());
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("--target ") + platform.triple),
              std::string::npos)
        << run.out;

    // Where a local build would have put it, not below target/TRIPLE/.
    const fs::path binary = project / "target/release" / c.example;
    EXPECT_EQ(std::distance(fs::directory_iterator(project / "target"),
                            fs::directory_iterator()),
              1);
    expect_elf_for(binary, platform);

    const ProcessResult ran = run_on(platform, binary, c.input);
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.output);
  }
}

// A copy of the wordcount example named `name`, locked by cargo against
// Debian's crates, as a team's projects are.
void write_locked_wordcount(const fs::path& project, const std::string& name) {
  const fs::path example = fs::path(BRAX_SOURCE_DIR) / "examples/wordcount";
  std::string manifest = read_file(example / "Cargo.toml");
  manifest.replace(manifest.find("\"wordcount\""), 11, "\"" + name + "\"");
  write_file(project / "Cargo.toml", manifest);
  fs::copy(example / "src", project / "src", fs::copy_options::recursive);
  const ProcessResult locked = lock_against_debian_crates(project);
  ASSERT_EQ(locked.exit_status, 0) << locked.err;
}

TEST(TargetBuildTest, ASecondProjectOfTheSameGraphStartsFromTheSharedLayer) {
  const Platform platform = this_platform();
  TargetServer server(BRAX_SERVER_PROGRAM, platform.triple);
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* name;
    const char* says;
  };
  const Case kCases[] = {{"wordcount", "crates into the shared layer"},
                         {"tally", "crates from the shared layer"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    write_locked_wordcount(project.path(), c.name);
    const ProcessResult run = build_remotely(server, project.path());
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    if (std::string(c.name) == "tally") {
      EXPECT_EQ(run.out.find("Compiling serde_json"), std::string::npos)
          << run.out;
    }
    const fs::path binary = project / "target/release" / c.name;
    expect_elf_for(binary, platform);
    const ProcessResult ran = run_on(platform, binary, "a b a\n");
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_NE(ran.out.find(R"("words":3)"), std::string::npos) << ran.out;
  }
}

}  // namespace
}  // namespace brax::testing
