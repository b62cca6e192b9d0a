// The whole road of a client on its own platform: which platform that is
// (its target triple, its ELF header, what starts its programs here), a real
// brax_server building for it on loopback, and a project built through it
// with the client and its program then run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing {

// Debian's toolchain, which has the armhf standard library (rustup's may not).
inline const std::filesystem::path kDebianCargo = "/usr/bin/cargo";
inline const std::filesystem::path kDebianCrates = "/usr/share/cargo/registry";

struct Platform {
  const char* triple;
  int elf_class;  // 1: 32-bit, 2: 64-bit
  std::uint16_t machine;
  bool hard_float;
  std::vector<std::string> runner;  // what starts its programs here
};

// The platform this test binary was built for.
Platform this_platform();

// Expects `file` to be an ELF file for `platform`.
void expect_elf_for(const std::filesystem::path& file,
                    const Platform& platform);

// `server_program` (brax_server) with its own state directory on a free
// loopback port, building for `triple` with Debian's cargo and crates and
// the `extra` options.
class TargetServer {
 public:
  TargetServer(const std::filesystem::path& server_program,
               const std::string& triple,
               const std::vector<std::string>& extra = {});

  // What the client needs to reach and trust the server.
  std::map<std::string, std::string> client_environment() const;
  int port() const { return port_; }
  const std::filesystem::path& state_dir() const { return state_.path(); }

 private:
  TempDir state_;
  BackgroundProcess process_;
  int port_ = 0;
};

// Runs the client in `project` against `server`.
ProcessResult build_remotely(const TargetServer& server,
                             const std::filesystem::path& project);

// Writes the Cargo.lock of `project` with Debian's cargo, offline, its
// crates resolved from Debian's crates (as a team's lock would name them).
// What cargo did.
ProcessResult lock_against_debian_crates(const std::filesystem::path& project);

// Runs `program` on `platform` with `input`.
ProcessResult run_on(const Platform& platform,
                     const std::filesystem::path& program,
                     const std::string& input = "");

}  // namespace brax::testing
