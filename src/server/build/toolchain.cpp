/*
 * Finds the cargo to run and works out the arguments, environment and configuration text a build
 * needs, for the host or for another target triple. find_toolchain fills in a Toolchain, which
 * cargo_build_command and toolchain_environment then turn into an argv and NAME=value entries. An
 * empty target means the host throughout, and output_directory follows the same rule when it says
 * where the products land. crate_source_config is independent of the rest and points cargo at a
 * local crates directory.
 */
#include "server/build/toolchain.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/fatal.h"

namespace brax::server {
namespace {

// Debian's cross compilers (gcc-<triplet>), which also drive their linkers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4>
    CROSS_LINKERS = {{
        {"armv7-unknown-linux-gnueabihf", "arm-linux-gnueabihf-gcc"},
        {"arm-unknown-linux-gnueabihf", "arm-linux-gnueabihf-gcc"},
        {"aarch64-unknown-linux-gnu", "aarch64-linux-gnu-gcc"},
        {"x86_64-unknown-linux-gnu", ""},  // the usual host: cc links
    }};

// access() with X_OK also succeeds on a directory that may be entered, hence the test for a
// regular file. A missing path gives false rather than an exception.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path search_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  // Takes one directory off the front each round; after the last one `rest` becomes empty and ends
  // the loop. By convention an empty PATH entry means the current directory, but here it is
  // skipped: "/a::/b" tries only /a and /b.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (directory.empty()) continue;
    const std::filesystem::path candidate =
        std::filesystem::path(directory) / program;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

}  // namespace

Toolchain find_toolchain(const std::filesystem::path& cargo,
                         const std::string& target) {
  Toolchain toolchain;
  toolchain.target = target;
  if (!cargo.empty()) {
    // A cargo named explicitly is never replaced by one from PATH.
    if (!is_executable_file(cargo))
      fatal_stop("Failed to find the toolchain",
                 cargo.string() + " is not an executable file");
    toolchain.cargo = cargo;
  } else {
    toolchain.cargo = search_path("cargo");
    // The bare name has no parent path, so the rustc lookup below is skipped and a missing cargo
    // shows up only when the build is launched.
    if (toolchain.cargo.empty()) toolchain.cargo = "cargo";
  }
  // The directory as named, not with links resolved: a rustup proxy is a
  // link to rustup itself, and its rustc is the proxy beside it.
  if (toolchain.cargo.has_parent_path()) {
    // For /opt/rust/bin/cargo this tries /opt/rust/bin/rustc. If it is not there, rustc stays
    // empty and no RUSTC is set.
    const std::filesystem::path rustc = toolchain.cargo.parent_path() / "rustc";
    if (is_executable_file(rustc)) toolchain.rustc = rustc;
  }
  return toolchain;
}

std::vector<std::string> cargo_build_command(const Toolchain& toolchain) {
  // The JSON messages say which artifacts this build made (the server takes
  // them out of the log); diagnostics stay text.
  std::vector<std::string> command = {
      toolchain.cargo.string(), "build", "--release", "--offline",
      "--message-format=json-render-diagnostics"};
  // With --target, cargo puts its products in a subdirectory named after the triple, even when
  // that is the host's own; output_directory has to match.
  if (!toolchain.target.empty()) {
    command.push_back("--target");
    command.push_back(toolchain.target);
  }
  return command;
}

// An unknown triple and one listed with an empty linker give the same answer, and the caller then
// leaves the linker to cargo.
std::string_view cross_linker(std::string_view triple) {
  for (const auto& [known, linker] : CROSS_LINKERS)
    if (known == triple) return linker;
  return "";
}

std::vector<std::string> toolchain_environment(const Toolchain& toolchain) {
  std::vector<std::string> environment;
  if (!toolchain.rustc.empty())
    environment.push_back("RUSTC=" + toolchain.rustc.string());
  const std::string_view linker = cross_linker(toolchain.target);
  if (!linker.empty()) {
    // Cargo reads the linker from a variable named after the triple in capitals with underscores.
    // aarch64-unknown-linux-gnu gives
    // CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_LINKER=aarch64-linux-gnu-gcc.
    std::string name = "CARGO_TARGET_";
    for (char c : toolchain.target)
      name +=
          (c == '-' || c == '.')
              ? '_'
              : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    environment.push_back(name + "_LINKER=" + std::string(linker));
  }
  return environment;
}

std::string crate_source_config(const std::filesystem::path& crates_dir) {
  if (crates_dir.empty()) return "";
  // A TOML basic string: quotes, backslashes and control characters escaped.
  std::string quoted = "\"";
  for (char c : crates_dir.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      quoted += "\\u00";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The name after replace-with must equal the one in the second section heading, or cargo cannot
  // resolve the replacement.
  return "# Written by brax_server for every build.\n"
         "[source.crates-io]\n"
         "replace-with = \"brax-local-crates\"\n"
         "\n"
         "[source.brax-local-crates]\n"
         "directory = " +
         quoted + "\n";
}

std::filesystem::path output_directory(const std::filesystem::path& target_dir,
                                       const std::string& target,
                                       const std::string& profile) {
  // For the profile "release" this is target_dir/release on the host and
  // target_dir/aarch64-unknown-linux-gnu/release for that target.
  return target.empty() ? target_dir / profile : target_dir / target / profile;
}

}  // namespace brax::server
