/*
 * Starts a server process for one target triple, lets a client build a project through it, and
 * checks and runs the resulting program. this_platform supplies the triple and the values that
 * expect_elf_for and run_on need. A TargetServer owns the process and its state directory, and
 * build_remotely hands its port and CA file to the client as environment variables.
 * lock_against_debian_crates stands apart and needs no server.
 */
#include "support/target_server.h"

#include <gtest/gtest.h>

namespace brax::testing {
namespace {

namespace fs = std::filesystem;

// ELF header fields (all little-endian here).
constexpr std::size_t kEiClass = 4;
constexpr std::size_t kEiData = 5;
constexpr std::size_t kEMachine = 18;  // 2 bytes
constexpr std::size_t kEFlags32 = 36;  // 4 bytes, in 32-bit files
constexpr std::uint16_t kEmArm = 40;
[[maybe_unused]] constexpr std::uint16_t kEmX8664 = 62;
[[maybe_unused]] constexpr std::uint16_t kEmAarch64 = 183;
constexpr std::uint32_t kEfArmAbiFloatHard = 0x400;

// Builds the value from the last byte to the first: bytes 0x28 0x00 with width 2 give 0 and then
// 0x28, which is 40. The caller must make sure that the bytes exist; a width of up to 4 fits the
// result.
std::uint32_t little_endian(const std::string& bytes, std::size_t at,
                            int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::vector<std::string> server_command(const fs::path& server_program,
                                        const fs::path& state_dir,
                                        const std::string& triple,
                                        const std::vector<std::string>& extra) {
  // Port 0 lets the kernel pick a free port, so the number has to be read from the server's
  // output.
  std::vector<std::string> argv = {server_program.string(),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--state-dir",
                                   state_dir.string(),
                                   "--target",
                                   triple,
                                   "--cargo",
                                   kDebianCargo.string(),
                                   "--crates-dir",
                                   kDebianCrates.string(),
                                   "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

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

void expect_elf_for(const fs::path& file, const Platform& platform) {
  const std::string header = read_file(file).substr(0, 64);
  // 52 bytes is the size of a 32-bit ELF header, so the reads below, up to offset 39, stay in
  // range. ASSERT_GE returns from this function on a shorter file.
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

// state_ is declared before process_, so the directory exists when the command is built, and the
// process is destroyed before its directory.
TargetServer::TargetServer(const fs::path& server_program,
                           const std::string& triple,
                           const std::vector<std::string>& extra)
    : process_(server_command(server_program, state_.path(), triple, extra)) {
  const std::string listening = process_.wait_for_line("listening on", 60);
  const std::size_t colon = listening.rfind(':');
  if (listening.empty() || colon == std::string::npos) {
    // ADD_FAILURE does not throw, so the object is still constructed, with port_ left at 0.
    ADD_FAILURE() << "brax_server did not start:\n" << process_.output();
    return;
  }
  port_ = std::stoi(listening.substr(colon + 1));
}

std::map<std::string, std::string> TargetServer::client_environment() const {
  return {{"BRAX_SERVER_HOST", "localhost"},
          {"BRAX_SERVER_PORT", std::to_string(port_)},
          {"SSL_CERT_FILE", (state_ / "tls/ca.pem").string()}};
}

ProcessResult build_remotely(const TargetServer& server,
                             const fs::path& project) {
  ProcessOptions in_project;
  in_project.working_directory = project;
  in_project.environment = server.client_environment();
  return run_client(in_project);
}

ProcessResult run_on(const Platform& platform, const fs::path& program,
                     const std::string& input) {
  // With an empty runner the program itself is argv[0]; otherwise the runner comes first and the
  // program is its argument.
  std::vector<std::string> argv = platform.runner;
  argv.push_back(program.string());
  ProcessOptions with_input;
  with_input.input = input;
  return run_process(argv, with_input);
}

ProcessResult lock_against_debian_crates(const std::filesystem::path& project) {
  // home must outlive run_process, because cargo reads its configuration from there. A fresh
  // CARGO_HOME keeps the settings in the user's own cargo home out of the result.
  TempDir home;
  write_file(home / "config.toml",
             "[source.crates-io]\nreplace-with = \"debian\"\n"
             "[source.debian]\ndirectory = \"" +
                 kDebianCrates.string() + "\"\n");
  ProcessOptions in_project;
  in_project.working_directory = project;
  in_project.environment = {{"PATH", "/usr/bin:/bin"},
                            {"CARGO_HOME", home.path().string()}};
  return run_process({kDebianCargo.string(), "generate-lockfile", "--offline"},
                     in_project);
}

}  // namespace brax::testing
