// What a project asks of the compiler, read before its build is queued: the
// toolchain file at its top (rust-toolchain.toml, or the older
// rust-toolchain) and the rust-version of every package manifest below it;
// and which of the server's toolchains builds it, or the one line that says
// why none can. The reading takes files beneath the project without
// following a link; the choice is a pure function of what was read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sandbox/toolchain.h"

namespace brax::server {

// The project's toolchain file, as far as the server heeds it.
struct ToolchainFile {
  std::string file;     // "rust-toolchain.toml" or "rust-toolchain"
  std::string channel;  // as written, e.g. "1.80.0", "stable", "nightly"
  std::string path;     // a custom toolchain's directory, when named
  std::vector<std::string> components;
  std::vector<std::string> targets;
  std::string fault;  // non-empty: the file cannot be read, and why
};

// A package's rust-version: the oldest compiler it builds with.
struct VersionNeed {
  std::string manifest;  // relative to the project, e.g. "crates/a/Cargo.toml"
  std::string package;   // its name; "" when it names none
  std::string version;   // as written, e.g. "1.80"
};

struct ProjectPins {
  bool has_toolchain_file = false;
  ToolchainFile toolchain_file;
  std::vector<VersionNeed> rust_versions;
};

// Reads `text`, the toolchain file `file` ("rust-toolchain.toml" or
// "rust-toolchain"): TOML with a [toolchain] table, or for rust-toolchain
// also a bare channel name on one line.
ToolchainFile read_toolchain_file(std::string_view file, std::string_view text);

// The rust-version of a manifest's [package] (`workspace_version` when it
// says `rust-version.workspace = true`), and its name; nothing for a
// manifest without one or that is not TOML (cargo reports that itself).
std::optional<VersionNeed> read_rust_version(
    std::string_view manifest_text, std::string_view workspace_version);

// [workspace.package] rust-version of a workspace's root manifest, or "".
std::string workspace_rust_version(std::string_view manifest_text);

// Reads the pins of the project at `project` (a directory a client's upload
// was unpacked into), beneath it and without following links: the toolchain
// file at its top and every Cargo.toml below it (target/ at the top left
// out). Files over 1 MiB are not read.
ProjectPins read_project_pins(const std::filesystem::path& project);

// Which toolchain builds a project: an index into the offered ones, a line
// for the top of its log, or the refusal.
struct ToolchainChoice {
  std::size_t toolchain = 0;
  std::string note;     // "" or one line, e.g. "rust-toolchain.toml pins ..."
  std::string refusal;  // non-empty: nothing builds it; one line naming
                        // what was asked and what the server has
};

// Chooses among `offered` (the first is the default; all identified, see
// identify_toolchain) for `pins`:
// - no pin, or the stable channel: the default;
// - a channel that is an offered toolchain's name, or a version one
//   offers: that toolchain;
// - an older stable version no one offers: the oldest newer toolchain, with
//   a note naming both; a newer one, or a channel offered by none (nightly,
//   beta, a date, a custom path): refused;
// - a rust-version newer than the chosen compiler: without a channel pin, a
//   newer offered toolchain that meets it, else refused naming both;
// - components or targets the chosen toolchain lacks: refused.
// A toolchain of unknown release (rustc did not answer) meets every
// version; with nothing offered the first is chosen.
ToolchainChoice choose_toolchain(const ProjectPins& pins,
                                 const std::vector<Toolchain>& offered);

}  // namespace brax::server
