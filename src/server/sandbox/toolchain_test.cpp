// How cargo is called: the command and environment for each kind of target,
// the toolchain found beside a given cargo, the crate source configuration.
#include "server/sandbox/toolchain.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;
using brax::testing::write_file;

// The body is only a shebang line, as these tests look for programs by their place and execute
// bit, not by what they print.
void write_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\n");
  // Replaces the mode with 0700. The execute bit is what sets a program apart from the plain file
  // that write_file leaves, which find_toolchain does not accept.
  fs::permissions(path, fs::perms::owner_all);
}

// The toolchain of /tc/cargo with `rustc`, for `target`.
Toolchain toolchain_of(const char* rustc, const std::string& target) {
  // Filled in by hand without a lookup, so /tc/cargo need not exist. An empty `rustc` stands for a
  // toolchain with no compiler found beside cargo.
  Toolchain toolchain;
  toolchain.cargo = "/tc/cargo";
  toolchain.rustc = rustc;
  toolchain.target = target;
  return toolchain;
}

TEST(ToolchainTest, CommandAndEnvironmentForEachTarget) {
  // One target triple and what three functions must derive from it. The vectors are compared
  // whole, so the order of arguments and variables counts too.
  struct Case {
    std::string target;
    std::vector<std::string> command;
    std::vector<std::string> environment;
    fs::path output;
  };
  // An empty target gives no --target and the output /t/release; a named one, even the usual
  // host's, puts its triple between the two. Variable names take the triple with dashes as
  // underscores, upper-cased only in the CARGO_TARGET_ one. Tool prefixes are not the triple
  // itself: armv7-unknown-linux-gnueabihf uses arm-linux-gnueabihf-.
  const Case kCases[] = {
      {"",
       {"/tc/cargo", "build", "--release", "--offline",
        "--message-format=json-render-diagnostics"},
       {"RUSTC=/tc/rustc"},
       "/t/release"},
      {"armv7-unknown-linux-gnueabihf",
       {"/tc/cargo", "build", "--release", "--offline",
        "--message-format=json-render-diagnostics", "--target",
        "armv7-unknown-linux-gnueabihf"},
       {"RUSTC=/tc/rustc",
        "CARGO_TARGET_ARMV7_UNKNOWN_LINUX_GNUEABIHF_LINKER="
        "arm-linux-gnueabihf-gcc",
        "CC_armv7_unknown_linux_gnueabihf=arm-linux-gnueabihf-gcc",
        "CXX_armv7_unknown_linux_gnueabihf=arm-linux-gnueabihf-g++",
        "AR_armv7_unknown_linux_gnueabihf=arm-linux-gnueabihf-ar",
        "PKG_CONFIG_armv7_unknown_linux_gnueabihf="
        "arm-linux-gnueabihf-pkg-config"},
       "/t/armv7-unknown-linux-gnueabihf/release"},
      {"aarch64-unknown-linux-gnu",
       {"/tc/cargo", "build", "--release", "--offline",
        "--message-format=json-render-diagnostics", "--target",
        "aarch64-unknown-linux-gnu"},
       {"RUSTC=/tc/rustc",
        "CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_LINKER=aarch64-linux-gnu-gcc",
        "CC_aarch64_unknown_linux_gnu=aarch64-linux-gnu-gcc",
        "CXX_aarch64_unknown_linux_gnu=aarch64-linux-gnu-g++",
        "AR_aarch64_unknown_linux_gnu=aarch64-linux-gnu-ar",
        "PKG_CONFIG_aarch64_unknown_linux_gnu=aarch64-linux-gnu-pkg-config"},
       "/t/aarch64-unknown-linux-gnu/release"},
      // The usual host, and a triple without a known cross compiler: cargo's
      // own default linker.
      {"x86_64-unknown-linux-gnu",
       {"/tc/cargo", "build", "--release", "--offline",
        "--message-format=json-render-diagnostics", "--target",
        "x86_64-unknown-linux-gnu"},
       {"RUSTC=/tc/rustc"},
       "/t/x86_64-unknown-linux-gnu/release"},
      {"riscv64gc-unknown-linux-gnu",
       {"/tc/cargo", "build", "--release", "--offline",
        "--message-format=json-render-diagnostics", "--target",
        "riscv64gc-unknown-linux-gnu"},
       {"RUSTC=/tc/rustc"},
       "/t/riscv64gc-unknown-linux-gnu/release"},
  };
  for (const Case& c : kCases) {
    // All cases share the same expectations, so a failure needs the target to tell which case it
    // was.
    SCOPED_TRACE(c.target);
    const Toolchain toolchain = toolchain_of("/tc/rustc", c.target);
    EXPECT_EQ(cargo_build_command(toolchain), c.command);
    EXPECT_EQ(toolchain_environment(toolchain), c.environment);
    EXPECT_EQ(output_directory("/t", c.target, "release"), c.output);
  }
}

TEST(ToolchainTest, TheCompilerIsTheOneBesideCargo) {
  TempDir directory;
  write_program(directory / "with/cargo");
  write_program(directory / "with/rustc");
  write_program(directory / "without/cargo");
  // Without the execute bit this rustc counts as absent.
  write_file(directory / "without/rustc", "not executable");

  Toolchain found = find_toolchain(directory / "with/cargo", "t");
  EXPECT_EQ(found.cargo, directory / "with/cargo");
  EXPECT_EQ(found.rustc, directory / "with/rustc");
  EXPECT_EQ(found.target, "t");

  found = find_toolchain(directory / "without/cargo", "");
  EXPECT_TRUE(found.rustc.empty());
  // With no compiler found there is no RUSTC entry, which leaves cargo to its own choice of rustc.
  EXPECT_EQ(toolchain_environment(found), std::vector<std::string>{});

  // The file ignored above as a compiler is fatal when given as cargo itself. The death runs in a
  // child process, so the test goes on.
  EXPECT_DEATH(find_toolchain(directory / "without/rustc", ""),
               "not an executable file");
  EXPECT_DEATH(find_toolchain(directory / "missing/cargo", ""),
               "not an executable file");
}

// PATH holds a directory with some of the armhf cross tools: the missing C
// compiler stops the start, each other missing tool is one warning that
// names its package.
TEST(ToolchainTest, MissingCrossToolsAtStart) {
  TempDir directory;
  const char* saved = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", directory.path().c_str(), 1);
  const Toolchain armhf = toolchain_of("", "armv7-unknown-linux-gnueabihf");

  // The directory is still empty here, so the compiler is missing along with the other tools, and
  // its absence alone decides the outcome.
  EXPECT_DEATH(check_cross_tools(armhf),
               "No C compiler for armv7-unknown-linux-gnueabihf: "
               "arm-linux-gnueabihf-gcc is not on PATH: every build links "
               "with it; apt-get install gcc-arm-linux-gnueabihf");

  // Two of the four tools now exist, which leaves pkg-config and g++ to warn about.
  write_program(directory / "arm-linux-gnueabihf-gcc");
  write_program(directory / "arm-linux-gnueabihf-ar");
  const std::vector<std::string> warnings = check_cross_tools(armhf);
  // An ASSERT, since the lines below index both entries and must not run on a shorter vector.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("arm-linux-gnueabihf-pkg-config is not on PATH"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("apt-get install pkgconf:armhf"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("apt-get install g++-arm-linux-gnueabihf"),
            std::string::npos)
      << warnings[1];

  write_program(directory / "arm-linux-gnueabihf-pkg-config");
  write_program(directory / "arm-linux-gnueabihf-g++");
  EXPECT_EQ(check_cross_tools(armhf), std::vector<std::string>{});
  // The host's own target needs no cross tools at all.
  EXPECT_EQ(check_cross_tools(toolchain_of("", "x86_64-unknown-linux-gnu")),
            std::vector<std::string>{});
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ToolchainTest, CrateSourceConfiguration) {
  // No crate directory means no configuration text at all, so cargo's sources stay as they are.
  EXPECT_EQ(crate_source_config(""), "");
  const std::string config = crate_source_config("/usr/share/cargo/registry");
  EXPECT_NE(config.find("[source.crates-io]\nreplace-with = "
                        "\"brax-local-crates\"\n"),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("directory = \"/usr/share/cargo/registry\"\n"),
            std::string::npos)
      << config;
  EXPECT_NE(crate_source_config("/a \"b\"\\c\nd")
                .find("directory = \"/a \\\"b\\\"\\\\c\\u000Ad\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace brax::server
