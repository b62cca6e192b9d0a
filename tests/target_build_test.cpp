// The client's own platform end to end: brax_server, started as its own
// program with --target set to the platform this test runs on, builds the
// example projects (one with Debian's crates) for it; the client unpacks the
// binaries where a local build would have put them, they are ELF files for
// that platform and they run. Cross-built for armhf and run under qemu-user,
// this is the reference platform's whole road: the armhf client, a native
// server cross-compiling, armhf binaries run in the emulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing {
namespace {

namespace fs = std::filesystem;

// Debian's toolchain, which has the armhf standard library (rustup's may not).
const fs::path kDebianCargo = "/usr/bin/cargo";
const fs::path kDebianCrates = "/usr/share/cargo/registry";

// ELF header fields (all little-endian here).
constexpr std::size_t kEiClass = 4;
constexpr std::size_t kEiData = 5;
constexpr std::size_t kEMachine = 18;  // 2 bytes
constexpr std::size_t kEFlags32 = 36;  // 4 bytes, in 32-bit files
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint16_t kEmX8664 = 62;
constexpr std::uint16_t kEmAarch64 = 183;
constexpr std::uint32_t kEfArmAbiFloatHard = 0x400;

struct Platform {
  const char* triple;
  int elf_class;  // 1: 32-bit, 2: 64-bit
  std::uint16_t machine;
  bool hard_float;
  std::vector<std::string> runner;  // what starts its programs here
};

// The platform this test binary was built for.
Platform this_platform() {
#if defined(__arm__)
#ifdef BRAX_CROSS_EMULATED
  // No -L: the emulator finds the armhf loader and libraries through
  // multiarch, and the cross toolchain's own loader crashes threaded programs.
  const std::vector<std::string> runner = {BRAX_EMULATOR};
#else
  const std::vector<std::string> runner = {};
#endif
  return {"armv7-unknown-linux-gnueabihf", 1, kEmArm, true, runner};
#elif defined(__aarch64__)
  return {"aarch64-unknown-linux-gnu", 2, kEmAarch64, false, {}};
#else
  return {"x86_64-unknown-linux-gnu", 2, kEmX8664, false, {}};
#endif
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at,
                            int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void expect_elf_for(const fs::path& file, const Platform& platform) {
  const std::string header = read_file(file).substr(0, 64);
  ASSERT_GE(header.size(), 52u) << file;
  EXPECT_EQ(header.substr(0, 4),
            "\x7f"
            "ELF")
      << file;
  EXPECT_EQ(header[kEiClass], platform.elf_class) << file;
  EXPECT_EQ(header[kEiData], 1) << file;
  EXPECT_EQ(little_endian(header, kEMachine, 2), platform.machine) << file;
  if (platform.hard_float) {
    EXPECT_NE(little_endian(header, kEFlags32, 4) & kEfArmAbiFloatHard, 0u)
        << file;
  }
}

// brax_server with its own state directory on a free loopback port.
class Server {
 public:
  explicit Server(const std::string& triple)
      : process_({BRAX_SERVER_PROGRAM, "--host", "127.0.0.1", "--port", "0",
                  "--state-dir", state_.path().string(), "--target", triple,
                  "--cargo", kDebianCargo.string(), "--crates-dir",
                  kDebianCrates.string(), "--quiet"}) {
    const std::string listening = process_.wait_for_line("listening on", 60);
    const std::size_t colon = listening.rfind(':');
    if (listening.empty() || colon == std::string::npos) {
      ADD_FAILURE() << "brax_server did not start:\n" << process_.output();
      return;
    }
    port_ = std::stoi(listening.substr(colon + 1));
  }

  std::map<std::string, std::string> client_environment() const {
    return {{"BRAX_SERVER_HOST", "localhost"},
            {"BRAX_SERVER_PORT", std::to_string(port_)},
            {"SSL_CERT_FILE", (state_ / "tls/ca.pem").string()}};
  }
  int port() const { return port_; }

 private:
  TempDir state_;
  BackgroundProcess process_;
  int port_ = 0;
};

TEST(TargetBuildTest, TheClientGetsBinariesForItsOwnPlatform) {
  ASSERT_TRUE(fs::exists(kDebianCargo))
      << "scripts/install-deps.sh installs Debian's Rust toolchain";
  ASSERT_TRUE(fs::is_directory(kDebianCrates))
      << "scripts/install-deps.sh installs the example's crates";
  const Platform platform = this_platform();
  Server server(platform.triple);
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

    ProcessOptions in_project;
    in_project.working_directory = project.path();
    in_project.environment = server.client_environment();
    const ProcessResult run = run_client(in_project);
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

    std::vector<std::string> argv = platform.runner;
    argv.push_back(binary.string());
    ProcessOptions with_input;
    with_input.input = c.input;
    const ProcessResult ran = run_process(argv, with_input);
    EXPECT_EQ(ran.exit_status, 0) << ran.err;
    EXPECT_EQ(ran.out, c.output);
  }
}

}  // namespace
}  // namespace brax::testing
