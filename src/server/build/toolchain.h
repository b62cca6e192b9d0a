// The Rust toolchain that builds the jobs and how cargo is called with it:
// the build command for the server's target, the environment every build
// gets (compiler, cross linker, crate source) and where cargo leaves its
// output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

struct Toolchain {
  // As given, or the first `cargo` on PATH; just "cargo" when there is none,
  // so a build then fails with the reason in its log.
  std::filesystem::path cargo;
  // The rustc beside cargo; empty when there is none.
  std::filesystem::path rustc;
  std::string target;  // triple; empty: the toolchain's host
};

// The toolchain of `cargo` (empty: searched on PATH) building for `target`.
// Fatal stop when a given `cargo` is not an executable file.
Toolchain find_toolchain(const std::filesystem::path& cargo,
                         const std::string& target);

// cargo build --release --offline --message-format=json-render-diagnostics
// [--target TRIPLE]
std::vector<std::string> cargo_build_command(const Toolchain& toolchain);

// NAME=value entries for every build: RUSTC set to the toolchain's own
// compiler (a rustup proxy earlier on PATH would otherwise pick another), and
// for a cross target with a known Debian cross compiler, that compiler as
// its linker, so projects need no configuration of their own.
std::vector<std::string> toolchain_environment(const Toolchain& toolchain);

// The Debian cross compiler that links for `triple`, or "" when the triple
// has none known (the host's own, for one).
std::string_view cross_linker(std::string_view triple);

// The contents of a Cargo configuration file that makes `crates_dir` stand
// in for crates.io; "" for an empty `crates_dir`.
std::string crate_source_config(const std::filesystem::path& crates_dir);

// Where cargo leaves a build's artifacts below `target_dir`: PROFILE for the
// host, TRIPLE/PROFILE with an explicit target.
std::filesystem::path output_directory(const std::filesystem::path& target_dir,
                                       const std::string& target,
                                       const std::string& profile);

}  // namespace brax::server
