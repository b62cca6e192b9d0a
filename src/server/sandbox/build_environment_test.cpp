// Which operator variables reach builds, and how they join the toolchain's.
#include "server/sandbox/build_environment.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

// Runs each entry through refuse_build_variable and looks for a fragment of the reason, so a row
// also shows which table entry matched, not just that one did. Rewording a reason there can fail a
// row here.
TEST(BuildEnvironmentTest, RefusedAndAcceptedVariables) {
  struct Case {
    const char* entry;
    const char* refusal;  // a part of the reason; "" when accepted
  };
  // Some rows pin the table's order: CARGO_BUILD_TARGET expects "--target", which the general
  // CARGO_BUILD_ reason does not contain, and CARGO_TARGET_DIR expects "warm cache", which the
  // CARGO_TARGET_ reason lacks. ENVIRONMENT and PYTHONDONTWRITEBYTECODE guard against exact names
  // being matched as prefixes.
  const Case kCases[] = {
      {"PKG_CONFIG_PATH=/usr/lib/arm-linux-gnueabihf/pkgconfig", ""},
      {"OPENSSL_STATIC=", ""},
      {"CC_armv7_unknown_linux_gnueabihf=clang", ""},
      {"BOARD=rev-b=2", ""},
      {"LD_PRELOAD=/tmp/x.so",
       "LD_PRELOAD cannot be set for builds: the "
       "dynamic loader"},
      {"LD_LIBRARY_PATH=/opt/lib", "dynamic loader"},
      {"RUSTC_WRAPPER=sccache",
       "RUSTC_WRAPPER cannot be set for builds: "
       "the server's toolchain"},
      {"RUSTC=/opt/rustc", "the server's toolchain"},
      {"CARGO_HOME=/srv/cargo", "warm cache"},
      {"CARGO_TARGET_DIR=/etc", "warm cache"},
      {"RUSTFLAGS=-Ctarget-cpu=cortex-a7", "rustflags"},
      {"CARGO_ENCODED_RUSTFLAGS=-g", "rustflags"},
      {"PATH=/opt/bin", "the sandbox sets it"},
      {"CARGO_BUILD_TARGET=x86_64-unknown-linux-gnu", "--target"},
      {"CARGO_TARGET_ARMV7_UNKNOWN_LINUX_GNUEABIHF_RUSTFLAGS=-Ctarget-cpu=x",
       "per-target settings"},
      {"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_LINKER=/tmp/ld",
       "per-target settings"},
      {"CARGO_TARGET_ARMV7_UNKNOWN_LINUX_GNUEABIHF_RUNNER=qemu-arm",
       "per-target settings"},
      {"CARGO_TARGET_APPLIES_TO_HOST=false", "per-target settings"},
      {"CARGO_PROFILE_RELEASE_OPT_LEVEL=0", "profiles"},
      {"CARGO_PROFILE_RELEASE_PANIC=abort", "profiles"},
      {"CARGO_BUILD_JOBS=64", "build settings"},
      {"CARGO_BUILD_RUSTDOCFLAGS=-x", "build settings"},
      {"RUSTC_BOOTSTRAP=1", "unstable features"},
      {"__CARGO_TEST_CHANNEL_OVERRIDE_DO_NOT_USE_THIS=nightly",
       "unstable features"},
      {"GLIBC_TUNABLES=glibc.malloc.check=3", "C library"},
      {"GCONV_PATH=/tmp/gconv", "C library"},
      {"LOCPATH=/tmp", "C library"},
      {"BASH_ENV=/tmp/x", "shell script"},
      {"ENV=/tmp/x", "interpreter"},
      {"PERL5OPT=-Mevil", "interpreter"},
      {"PERL5LIB=/tmp", "interpreter"},
      {"PYTHONPATH=/tmp", "interpreter"},
      {"PYTHONSTARTUP=/tmp/x.py", "interpreter"},
      {"RUBYOPT=-revil", "interpreter"},
      {"NODE_OPTIONS=--require=/tmp/x.js", "interpreter"},
      {"GIT_CONFIG_COUNT=1", "interpreter"},
      {"ENVIRONMENT=production", ""},
      {"PYTHONDONTWRITEBYTECODE=1", ""},
      {"CARGO_TERM_COLOR=always", ""},
      {"CARGO_INCREMENTAL=0", ""},
      {"NOVALUE", "is not NAME=VALUE"},
      {"=value", "is not NAME=VALUE"},
      {"1ABC=x", "is not NAME=VALUE"},
      {"A B=x", "is not NAME=VALUE"},
  };
  for (const Case& c : kCases) {
    // Every row fails on the same source lines, so the trace is what names the entry at fault.
    SCOPED_TRACE(c.entry);
    const std::string refusal = refuse_build_variable(c.entry);
    // Acceptance needs its own comparison: searching for an empty fragment succeeds in any string,
    // so a wrongly refused entry would pass the check below.
    if (*c.refusal == '\0')
      EXPECT_EQ(refusal, "");
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
}

// BOARD is new and goes to the end, CC_t is overwritten in second place, and CC is appended
// because names are compared whole, not as a prefix of CC_t. CC=x=y keeps its second '='. RUSTC
// stays, although refuse_build_variable would turn it down as an operator's entry: the merge does
// not filter what the environment already holds.
TEST(BuildEnvironmentTest, TheOperatorsWordWins) {
  EXPECT_EQ(with_build_variables({"RUSTC=/usr/bin/rustc", "CC_t=t-gcc"},
                                 {"BOARD=b", "CC_t=clang", "CC=x=y"}),
            (std::vector<std::string>{"RUSTC=/usr/bin/rustc", "CC_t=clang",
                                      "BOARD=b", "CC=x=y"}));
}

}  // namespace
}  // namespace brax::server
