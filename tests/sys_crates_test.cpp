// The board's C code through the server: the armhf client has projects
// built by a native brax_server --target armv7-unknown-linux-gnueabihf that
// link C libraries through Debian's -sys crates, compile C with the cc
// crate, and read the target's tools and the operator's --build-env in a
// build script; their binaries run under qemu-user. A project that needs a
// library the server lacks for armhf fails with the line that tells the
// user so, and no log shows the server's own paths. Built only for the
// cross lane, where the target is another architecture than the server's.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/target_server.h"

namespace brax::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The library the missing-library cases ask for: the server's armhf set
// leaves it out, and the hint knows its package.
const fs::path kAbsentLibrary = "/usr/lib/arm-linux-gnueabihf/libgpiod.so";

std::string manifest(const std::string& name, const std::string& dependencies,
                     const std::string& build_dependencies = "") {
  return "[package]\nname = \"" + name +
         "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n" +
         dependencies + "\n[build-dependencies]\n" + build_dependencies;
}

class SysCratesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TargetServer(BRAX_SERVER_PROGRAM, this_platform().triple,
                               {"--build-env", "BRAX_BOARD=rev-b"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Writes `files` into `project` and builds it through the server.
  static ProcessResult build(const TempDir& project, const Files& files) {
    for (const auto& [path, contents] : files)
      write_file(project / path, contents);
    return build_remotely(*server_, project.path());
  }

  // The build sees its project and target directory at fixed paths in the
  // sandbox: neither the server's state directory nor a cache entry's name
  // reaches the log, not even in a failed build script's command line.
  static void expect_no_host_paths(const ProcessResult& run) {
    const std::string state = server_->state_dir().string();
    EXPECT_EQ((run.out + run.err).find(state), std::string::npos)
        << state << " in\n"
        << run.out << run.err;
  }

  static TargetServer* server_;
};

TargetServer* SysCratesTest::server_ = nullptr;

TEST_F(SysCratesTest, SysCratesAndCCodeBuildForTheBoardAndRun) {
  ASSERT_NE(server_->port(), 0);
  struct Case {
    const char* name;
    Files files;
    const char* output;
  };
  const Case kCases[] = {
      {"zlib-crc",
       {{"Cargo.toml", manifest("zlib-crc", "libz-sys = \"1\"\n")},
        {"src/main.rs", R"rs(fn main() {
    let data = b"brax";
    let crc = unsafe { libz_sys::crc32(0, data.as_ptr(), data.len() as _) };
    println!("crc32 {}", crc);
})rs"}},
       "crc32 3307667266\n"},
      {"openssl-sha",
       {{"Cargo.toml", manifest("openssl-sha", "openssl-sys = \"0.9\"\n")},
        {"src/main.rs", R"rs(fn main() {
    let data = b"brax";
    let mut digest = [0u8; 32];
    unsafe { openssl_sys::SHA256(data.as_ptr(), data.len(), digest.as_mut_ptr()) };
    let hex: Vec<String> = digest.iter().map(|b| format!("{:02x}", b)).collect();
    println!("sha256 {}", hex.concat());
})rs"}},
       "sha256 "
       "9a796a902419cc93f4edc2cecb2f0e4cd6c4956020952259c6cad16bc5ceb1cb\n"},
      {"sqlite-query",
       {{"Cargo.toml", manifest("sqlite-query", "libsqlite3-sys = \"0.25\"\n")},
        {"src/main.rs", R"rs(use libsqlite3_sys as ffi;
use std::ffi::{CStr, CString};
use std::ptr::null_mut;
fn main() {
    unsafe {
        let mut db = null_mut();
        let name = CString::new(":memory:").unwrap();
        assert_eq!(ffi::sqlite3_open(name.as_ptr(), &mut db), ffi::SQLITE_OK);
        let sql = CString::new("SELECT upper('brax') || (6 * 7)").unwrap();
        let mut statement = null_mut();
        assert_eq!(ffi::sqlite3_prepare_v2(db, sql.as_ptr(), -1, &mut statement, null_mut()),
                   ffi::SQLITE_OK);
        assert_eq!(ffi::sqlite3_step(statement), ffi::SQLITE_ROW);
        let text = CStr::from_ptr(ffi::sqlite3_column_text(statement, 0) as *const _);
        println!("sqlite {}", text.to_str().unwrap());
        ffi::sqlite3_finalize(statement);
        ffi::sqlite3_close(db);
    }
})rs"}},
       "sqlite BRAX42\n"},
      {"c-answer",
       {{"Cargo.toml", manifest("c-answer", "", "cc = \"1\"\n")},
        {"build.rs", R"rs(fn main() {
    cc::Build::new().file("src/answer.c").compile("answer");
})rs"},
        {"src/answer.c", R"rs(#if !defined(__arm__) || !defined(__ARM_PCS_VFP)
#error "not compiled for armhf"
#endif
int brax_answer(int a, int b) { return a * b; }
)rs"},
        {"src/main.rs", R"rs(extern "C" {
    fn brax_answer(a: i32, b: i32) -> i32;
}
fn main() {
    println!("answer {}", unsafe { brax_answer(6, 7) });
})rs"}},
       "answer 42\n"},
      // What a build script sees: the target's pkg-config and C compiler,
      // and the operator's variable, handed to the program it builds.
      {"build-env",
       {{"Cargo.toml", manifest("build-env", "")},
        {"build.rs", R"rs(use std::env;
fn main() {
    let target = env::var("TARGET").unwrap().replace('-', "_");
    let mut seen = Vec::new();
    for name in [format!("PKG_CONFIG_{}", target), format!("CC_{}", target),
                 "BRAX_BOARD".to_string()] {
        let value = env::var(&name).unwrap_or_else(|_| "(unset)".to_string());
        seen.push(format!("{}={}", name, value));
    }
    println!("cargo:rustc-env=BUILD_SAW={}", seen.join(" "));
})rs"},
        {"src/main.rs", R"rs(fn main() {
    println!("{}", env!("BUILD_SAW"));
})rs"}},
       "PKG_CONFIG_armv7_unknown_linux_gnueabihf=arm-linux-gnueabihf-pkg-"
       "config CC_armv7_unknown_linux_gnueabihf=arm-linux-gnueabihf-gcc "
       "BRAX_BOARD=rev-b\n"},
  };
  const Platform platform = this_platform();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    const ProcessResult run = build(project, c.files);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    expect_no_host_paths(run);
    const fs::path binary = project / "target/release" / c.name;
    expect_elf_for(binary, platform);
    const ProcessResult ran = run_on(platform, binary);
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.output);
  }
}

// The library is missing for armhf as pkg-config reports it and as the
// linker does: the job fails, and its log ends with the line for the user.
TEST_F(SysCratesTest, AMissingTargetLibraryEndsWithTheHint) {
  ASSERT_NE(server_->port(), 0);
  ASSERT_FALSE(fs::exists(kAbsentLibrary))
      << "the server has " << kAbsentLibrary
      << " for armhf; these cases need a library it lacks";
  struct Case {
    const char* name;
    Files files;
    const char* library;
  };
  const Case kCases[] = {
      {"asks pkg-config",
       {{"Cargo.toml", manifest("gpio-probe", "", "pkg-config = \"0.3\"\n")},
        {"build.rs", R"rs(fn main() {
    pkg_config::Config::new().probe("libgpiod").unwrap();
})rs"},
        {"src/main.rs", "fn main() {}\n"}},
       "libgpiod"},
      {"links directly",
       {{"Cargo.toml", manifest("gpio-link", "")},
        {"build.rs", R"rs(fn main() {
    println!("cargo:rustc-link-lib=gpiod");
})rs"},
        {"src/main.rs", R"rs(extern "C" {
    fn gpiod_version_string() -> *const std::os::raw::c_char;
}
fn main() {
    println!("{:?}", unsafe { gpiod_version_string() });
})rs"}},
       "gpiod"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    const ProcessResult run = build(project, c.files);
    EXPECT_NE(run.exit_status, 0) << run.out << run.err;
    const std::string hint =
        std::string(
            "[brax_server] hint: the build stopped for the C library ") +
        c.library +
        ", which this server does not have for "
        "armv7-unknown-linux-gnueabihf; only the server's operator can add "
        "it: apt-get install libgpiod-dev:armhf\n";
    EXPECT_NE((run.out + run.err).find(hint), std::string::npos)
        << run.out << run.err;
    expect_no_host_paths(run);
  }
}

}  // namespace
}  // namespace brax::testing
