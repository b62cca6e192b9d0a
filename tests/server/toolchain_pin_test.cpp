// Toolchain pins read before the build: one server with Debian's rustc-web
// as its default and Debian's plain rustc 1.63 (unpacked by
// scripts/install-deps.sh) as a second toolchain builds a small project
// pinned every way a project pins its compiler, with real cargo. A pin it
// cannot meet fails the job before cargo runs, with one line naming what was
// asked and what the server has.
#include <gtest/gtest.h>

#include "server/sandbox/toolchain.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

// Where scripts/install-deps.sh unpacks Debian's rustc and cargo 1.63.
const fs::path kOldCargo = "/usr/local/lib/brax-rust-1.63/bin/cargo";

struct Case {
  const char* name;
  const char* rust_version;    // package.rust-version, or nullptr
  const char* toolchain_file;  // rust-toolchain.toml, or nullptr
  bool builds;
  // Lines the log holds; `{default}` stands for the default rustc's release.
  std::vector<std::string> log;
};

std::string with_release(std::string text, const std::string& release) {
  const std::string mark = "{default}";
  for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
    text.replace(at, mark.size(), release);
  return text;
}

TEST(ToolchainPinTest, EachPinBuildsWithItsToolchainOrFailsBeforeTheBuild) {
  ASSERT_TRUE(fs::exists(kOldCargo))
      << kOldCargo << " is missing: scripts/install-deps.sh unpacks it";
  Toolchain default_toolchain = find_toolchain("/usr/bin/cargo", "");
  ASSERT_EQ(identify_toolchain(default_toolchain), "");
  const std::string& release = default_toolchain.release;

  const Case kCases[] = {
      {"no pin",
       nullptr,
       nullptr,
       true,
       {"[brax_server] toolchain: " + toolchain_label(default_toolchain) +
        ", /usr/bin/cargo, for the host"}},
      {"an older rust-version",
       "1.56",
       nullptr,
       true,
       {"toolchain: rustc {default}"}},
      {"a newer rust-version",
       "1.900",
       nullptr,
       false,
       {"[brax_server] not built: pinned (Cargo.toml) needs rust-version "
        "1.900; this server has rustc {default} and 1.63.0"}},
      {"an older stable no toolchain is",
       nullptr,
       "[toolchain]\nchannel = \"1.80.0\"\n",
       true,
       {"[brax_server] rust-toolchain.toml pins 1.80.0; this server builds "
        "with {default}",
        "toolchain: rustc {default}"}},
      {"the second toolchain's release",
       nullptr,
       "[toolchain]\nchannel = \"1.63.0\"\n",
       true,
       {"[brax_server] toolchain: rustc 1.63.0 (commit unknown), " +
            kOldCargo.string(),
        "Finished release"}},
      {"nightly",
       nullptr,
       "[toolchain]\nchannel = \"nightly\"\n",
       false,
       {"[brax_server] not built: rust-toolchain.toml asks for the nightly "
        "channel; this server has rustc {default} and 1.63.0"}},
      {"a component the server lacks",
       nullptr,
       "[toolchain]\nchannel = \"stable\"\ncomponents = [\"miri\"]\n",
       false,
       {"[brax_server] not built: rust-toolchain.toml asks for the component "
        "miri; rustc {default} here has cargo, rustc, rust-std"}},
  };

  ServerOptions options;
  options.cargo = "/usr/bin/cargo";
  options.toolchains = {{"old", kOldCargo}};
  ServerFixture server(options);
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    TempDir project;
    write_file(project.path() / "Cargo.toml",
               std::string("[package]\nname = \"pinned\"\nversion = "
                           "\"0.1.0\"\nedition = \"2021\"\n") +
                   (test.rust_version ? std::string("rust-version = \"") +
                                            test.rust_version + "\"\n"
                                      : ""));
    write_file(project.path() / "src/main.rs",
               "fn main() { println!(\"pinned\"); }\n");
    if (test.toolchain_file)
      write_file(project.path() / "rust-toolchain.toml", test.toolchain_file);

    const Exchange submitted = server.compile(project.path());
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    const std::string id = submitted.fields.value("id", "");
    const Exchange status = server.wait_for(id, "finished");
    const std::string log = log_of(status);
    EXPECT_EQ(status.fields.value("status", ""),
              test.builds ? "finished" : "error")
        << log;
    for (const std::string& line : test.log)
      EXPECT_NE(log.find(with_release(line, release)), std::string::npos)
          << with_release(line, release) << "\n"
          << log;
    if (!test.builds) {
      // Failed before the build: cargo never ran, and nothing of the
      // upload is left.
      EXPECT_EQ(log.find("[brax_server] $"), std::string::npos) << log;
      EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
      continue;
    }
    const Exchange download = server.download(id);
    ASSERT_EQ(download.status, 200) << download.body;
    const fs::path binary = project.path() / "pinned";
    write_file(binary, artifact_of(download, "release/pinned"));
    fs::permissions(binary, fs::perms::owner_all);
    EXPECT_EQ(run_process({binary.string()}).out, "pinned\n");
  }
  EXPECT_TRUE(server.jobs_removed());
}

}  // namespace
}  // namespace brax::server::testing
