// The Rust toolchain that builds the jobs and how cargo is called with it:
// the build command for the server's target, the environment every build
// gets (compiler, the target's C tools and pkg-config, crate source) and
// where cargo leaves its output.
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
  // The operator's name for it (--toolchain NAME=...); "" for the default
  // one (--cargo).
  std::string name;
  // What rustc says of itself (`rustc -vV`): its release ("1.85.0") and
  // commit hash ("unknown" for some distribution builds); both empty when
  // rustc did not answer.
  std::string release;
  std::string commit;
  // rustup's names of the components it has (cargo, rustc, rust-std and
  // those found beside it: rustfmt, clippy, rust-src, ...), and the targets
  // whose standard library its sysroot holds.
  std::vector<std::string> components;
  std::vector<std::string> targets;
};

// Fills release, commit, components and targets by running rustc (-vV and
// --print sysroot) outside the sandbox: the operator's own programs, run
// once at start. "" on success, else why not.
std::string identify_toolchain(Toolchain& toolchain);

// "rustc 1.85.0 (commit 4d91de4e4...)", what logs and pages show of it;
// "rustc of unknown version (/path/to/cargo)" when it was not identified.
std::string toolchain_label(const Toolchain& toolchain);

// The release and commit rustc printed for -vV; empty fields for text that
// is not such output.
struct RustcVersion {
  std::string release;
  std::string commit;
};
RustcVersion read_rustc_version(std::string_view verbose_version);

// The toolchain of `cargo` (empty: searched on PATH) building for `target`.
// Fatal stop when a given `cargo` is not an executable file.
Toolchain find_toolchain(const std::filesystem::path& cargo,
                         const std::string& target);

// cargo build --release --offline --message-format=json-render-diagnostics
// [--target TRIPLE]
std::vector<std::string> cargo_build_command(const Toolchain& toolchain);

// NAME=value entries for every build: RUSTC set to the toolchain's own
// compiler (a rustup proxy earlier on PATH would otherwise pick another), and
// for a cross target with known Debian cross tools, those tools: the C
// compiler as cargo's linker, CC_, CXX_ and AR_<triple> for the cc crate and
// PKG_CONFIG_<triple> for the pkg-config crate (which then also allows the
// cross build), so projects and their -sys crates need no configuration of
// their own.
std::vector<std::string> toolchain_environment(const Toolchain& toolchain);

// Debian's tools for one cross target: gcc-<triplet>, g++-<triplet>,
// binutils-<triplet> and pkgconf:<architecture> install them as
// <triplet>-gcc, <triplet>-g++, <triplet>-ar and <triplet>-pkg-config.
struct CrossTarget {
  std::string_view triple;        // Rust's, e.g. armv7-unknown-linux-gnueabihf
  std::string_view triplet;       // GNU's, e.g. arm-linux-gnueabihf
  std::string_view architecture;  // Debian's, e.g. armhf
};

// The cross tools for `triple`, or nothing when the triple has none known
// (the host's own, for one).
const CrossTarget* cross_target(std::string_view triple);

// Checks at start that the target's cross tools are on PATH. Fatal stop when
// the C compiler is missing (it links every build); returns one warning line
// for each other missing tool (pkg-config, C++ compiler, archiver), which
// only some projects need.
std::vector<std::string> check_cross_tools(const Toolchain& toolchain);

// The contents of a Cargo configuration file that makes `crates_dir` stand
// in for crates.io; "" for an empty `crates_dir`.
std::string crate_source_config(const std::filesystem::path& crates_dir);

// `text` as a TOML basic string, quoted, with quotes, backslashes and
// control characters escaped.
std::string toml_basic_string(std::string_view text);

// Where cargo leaves a build's artifacts below `target_dir`: PROFILE for the
// host, TRIPLE/PROFILE with an explicit target.
std::filesystem::path output_directory(const std::filesystem::path& target_dir,
                                       const std::string& target,
                                       const std::string& profile);

}  // namespace brax::server
