/*
 * Locates the cargo and rustc that builds use, asks rustc what it is, and derives the build
 * command, environment, cargo configuration and output path from the answers. find_toolchain fills
 * in the program paths and the target; identify_toolchain needs those paths and adds release,
 * commit, components and installed targets by running rustc twice and looking through its sysroot.
 * The command, the environment and the cross-tool check use only paths and target, so they also
 * work before identification. A target absent from the cross table gets no cross variables and no
 * tool check.
 */
#include "server/sandbox/toolchain.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/fatal.h"
#include "common/search_path.h"
#include "common/text.h"
#include "server/sandbox/build_runner.h"

namespace brax::server {
namespace {

// The targets with Debian cross tools. The usual host, x86_64, has none:
// the host's own cc links and the host's pkg-config answers.
constexpr CrossTarget CROSS_TARGETS[] = {
    {"armv7-unknown-linux-gnueabihf", "arm-linux-gnueabihf", "armhf"},
    {"arm-unknown-linux-gnueabihf", "arm-linux-gnueabihf", "armhf"},
    {"aarch64-unknown-linux-gnu", "aarch64-linux-gnu", "arm64"},
};

// The Debian package of each cross tool, by the suffix after the triplet,
// and whether a build cannot go without it.
struct CrossTool {
  std::string_view suffix;
  const char* package;  // with %t for the triplet, %a for the architecture
  const char* role;
  // A missing required tool ends in fatal_stop; a missing optional one only adds a warning to the
  // returned list.
  bool required;
};
// The required row comes first, so a missing compiler stops check_cross_tools before it gathers
// warnings. toolchain_environment spells the same suffixes out again, so a change to one here must
// be made there too.
constexpr CrossTool CROSS_TOOLS[] = {
    {"-gcc", "gcc-%t", "C compiler and linker", true},
    {"-pkg-config", "pkgconf:%a", "pkg-config, which -sys crates ask", false},
    {"-g++", "g++-%t", "C++ compiler", false},
    {"-ar", "binutils-%t", "archiver", false},
};

// Expands the pattern in one pass: for aarch64-unknown-linux-gnu, "gcc-%t" gives
// "gcc-aarch64-linux-gnu" and "pkgconf:%a" gives "pkgconf:arm64". A '%' before another character
// is copied as it stands.
std::string package_name(const char* pattern, const CrossTarget& target) {
  std::string name;
  for (const char* c = pattern; *c != '\0'; ++c) {
    // Looking one character ahead stays within the string, since the last character is followed by
    // the terminating zero.
    if (c[0] == '%' && c[1] == 't') {
      name += target.triplet;
      ++c;
    } else if (c[0] == '%' && c[1] == 'a') {
      name += target.architecture;
      ++c;
    } else {
      name += *c;
    }
  }
  return name;
}

// NAME for a variable about `triple` as cargo and the cc and pkg-config
// crates read it: dashes and dots as underscores, upper case when asked.
std::string variable_name(std::string_view prefix, std::string_view triple,
                          bool upper) {
  // The prefix is kept as given; only the triple is converted. The cast to unsigned char is needed
  // because std::toupper is undefined for negative values.
  std::string name(prefix);
  for (char c : triple)
    name += (c == '-' || c == '.') ? '_'
            : upper
                ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : c;
  return name;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ignored;
  // The file type is checked as well because a directory usually passes X_OK, which there means it
  // may be searched.
  return std::filesystem::is_regular_file(path, ignored) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Runs `command` and returns what it printed, or nothing when it failed
// (its summary and output in *failure).
std::optional<std::string> output_of(const std::vector<std::string>& command,
                                     std::string* failure) {
  // Nothing sets this flag, so the command ends by itself or at the 30-second limit.
  const std::atomic<bool> stop{false};
  std::string output;
  const BuildResult result =
      run_build(plain_launch(command, "/"), std::chrono::seconds(30), stop,
                [&output](std::string_view text) { output += text; });
  // The reason names just the program and its last argument, followed by the result's summary and
  // whatever was printed. Trailing newlines go, so that callers can put it inside a line of their
  // own.
  if (result.end == BuildEnd::kSucceeded) return output;
  *failure = command.front() + " " + command.back() + ": " + result.summary +
             (output.empty() ? "" : ": " + output);
  while (!failure->empty() && failure->back() == '\n') failure->pop_back();
  return std::nullopt;
}

bool file_exists(const std::filesystem::path& path) {
  // A path that cannot be examined counts as absent instead of throwing.
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The rustup components a Debian or unpacked toolchain shows by its files.
std::vector<std::string> components_of(const Toolchain& toolchain,
                                       const std::filesystem::path& sysroot) {
  // These three are taken as present without looking; only the optional components below are
  // tested by file.
  std::vector<std::string> found = {"cargo", "rustc", "rust-std"};
  const std::filesystem::path bin = toolchain.rustc.parent_path();
  const std::filesystem::path cargo_bin = toolchain.cargo.parent_path();
  struct Sign {
    const char* component;
    std::filesystem::path file;
  };
  const Sign kSigns[] = {
      {"rustfmt", bin / "rustfmt"},
      {"clippy", cargo_bin / "cargo-clippy"},
      {"rust-analyzer", bin / "rust-analyzer"},
      {"rust-src", sysroot / "lib/rustlib/src/rust"},
      {"rust-docs", sysroot / "share/doc/rust/html"},
  };
  for (const Sign& sign : kSigns)
    if (file_exists(sign.file)) found.push_back(sign.component);
  return found;
}

// The triples below <sysroot>/lib/rustlib whose lib/ holds a libstd.
std::vector<std::string> targets_of(const std::filesystem::path& sysroot) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(sysroot / "lib/rustlib", error)) {
    // An entry without a readable lib/ yields an empty iteration and is passed over, so other
    // things kept beside the triples do no harm.
    std::error_code ignored;
    for (const auto& file :
         std::filesystem::directory_iterator(entry.path() / "lib", ignored)) {
      const std::string name = file.path().filename().string();
      if (name.starts_with("libstd-") && name.ends_with(".rlib")) {
        found.push_back(entry.path().filename().string());
        // One match is enough; going on could list the triple twice if several libstd files lie
        // there.
        break;
      }
    }
  }
  // Directory order is unspecified; sorting makes the list the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

RustcVersion read_rustc_version(std::string_view verbose_version) {
  RustcVersion version;
  std::size_t start = 0;
  while (start < verbose_version.size()) {
    // A last line without a newline still counts: end becomes the text's size, and start then lies
    // past it, which ends the loop.
    std::size_t end = verbose_version.find('\n', start);
    if (end == std::string_view::npos) end = verbose_version.size();
    const std::string_view line = verbose_version.substr(start, end - start);
    start = end + 1;
    // Cuts the key off and trims the rest, so "release: 1.75.0" gives "1.75.0". A key that never
    // appears leaves its field empty, which identify_toolchain tests for.
    const auto value = [line](std::string_view key) {
      return std::string(trim_white_space(line.substr(key.size())));
    };
    if (line.starts_with("release:")) version.release = value("release:");
    if (line.starts_with("commit-hash:"))
      version.commit = value("commit-hash:");
  }
  return version;
}

// Returns an empty string on success and the reason otherwise. The toolchain is written only after
// both rustc runs have succeeded, so a failure leaves it as it was.
std::string identify_toolchain(Toolchain& toolchain) {
  if (toolchain.rustc.empty())
    return "no rustc beside " + toolchain.cargo.string();
  std::string failure;
  const std::optional<std::string> verbose =
      output_of({toolchain.rustc.string(), "-vV"}, &failure);
  if (!verbose) return failure;
  const RustcVersion version = read_rustc_version(*verbose);
  if (version.release.empty())
    return toolchain.rustc.string() + " -vV names no release";
  const std::optional<std::string> sysroot =
      output_of({toolchain.rustc.string(), "--print", "sysroot"}, &failure);
  if (!sysroot) return failure;
  // rustc ends the path with a newline, which would otherwise become part of every path built on
  // the sysroot.
  const std::filesystem::path root(std::string(trim_white_space(*sysroot)));
  toolchain.release = version.release;
  toolchain.commit = version.commit.empty() ? "unknown" : version.commit;
  toolchain.components = components_of(toolchain, root);
  toolchain.targets = targets_of(root);
  return "";
}

std::string toolchain_label(const Toolchain& toolchain) {
  if (toolchain.release.empty())
    return "rustc of unknown version (" + toolchain.cargo.string() + ")";
  return "rustc " + toolchain.release + " (commit " + toolchain.commit + ")";
}

Toolchain find_toolchain(const std::filesystem::path& cargo,
                         const std::string& target) {
  Toolchain toolchain;
  toolchain.target = target;
  if (!cargo.empty()) {
    if (!is_executable_file(cargo))
      fatal_stop("Failed to find the toolchain",
                 cargo.string() + " is not an executable file");
    toolchain.cargo = cargo;
  } else {
    toolchain.cargo = search_path("cargo");
    // A bare name has no parent path, so rustc stays empty: identify_toolchain then reports that,
    // and toolchain_environment sets no RUSTC.
    if (toolchain.cargo.empty()) toolchain.cargo = "cargo";
  }
  // The directory as named, not with links resolved: a rustup proxy is a
  // link to rustup itself, and its rustc is the proxy beside it.
  if (toolchain.cargo.has_parent_path()) {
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
  // Cargo puts the triple into the output path only when given --target, and output_directory
  // follows the same rule.
  if (!toolchain.target.empty()) {
    command.push_back("--target");
    command.push_back(toolchain.target);
  }
  return command;
}

// The pointer leads into the static table and stays valid for the whole run. An empty target
// matches no row and gives null.
const CrossTarget* cross_target(std::string_view triple) {
  for (const CrossTarget& known : CROSS_TARGETS)
    if (known.triple == triple) return &known;
  return nullptr;
}

std::vector<std::string> toolchain_environment(const Toolchain& toolchain) {
  std::vector<std::string> environment;
  if (!toolchain.rustc.empty())
    environment.push_back("RUSTC=" + toolchain.rustc.string());
  const CrossTarget* cross = cross_target(toolchain.target);
  if (cross == nullptr) return environment;
  const std::string tools(cross->triplet);
  const std::string_view triple = toolchain.target;
  // For aarch64-unknown-linux-gnu this gives
  // CARGO_TARGET_AARCH64_UNKNOWN_LINUX_GNU_LINKER=aarch64-linux-gnu-gcc, while the next gives
  // CC_aarch64_unknown_linux_gnu: cargo expects upper case, the crates keep the triple's own.
  environment.push_back(variable_name("CARGO_TARGET_", triple, true) +
                        "_LINKER=" + tools + "-gcc");
  environment.push_back(variable_name("CC_", triple, false) + "=" + tools +
                        "-gcc");
  environment.push_back(variable_name("CXX_", triple, false) + "=" + tools +
                        "-g++");
  environment.push_back(variable_name("AR_", triple, false) + "=" + tools +
                        "-ar");
  environment.push_back(variable_name("PKG_CONFIG_", triple, false) + "=" +
                        tools + "-pkg-config");
  return environment;
}

std::vector<std::string> check_cross_tools(const Toolchain& toolchain) {
  std::vector<std::string> warnings;
  const CrossTarget* cross = cross_target(toolchain.target);
  if (cross == nullptr) return warnings;
  for (const CrossTool& tool : CROSS_TOOLS) {
    const std::string program =
        std::string(cross->triplet) + std::string(tool.suffix);
    if (!search_path(program).empty()) continue;
    const std::string install =
        "apt-get install " + package_name(tool.package, *cross);
    if (tool.required)
      fatal_stop("No C compiler for " + toolchain.target + ": " + program +
                     " is not on PATH",
                 "every build links with it; " + install);
    warnings.push_back("warning: no " + std::string(tool.role) + " for " +
                       toolchain.target + ": " + program +
                       " is not on PATH; builds that need it fail (" + install +
                       ")");
  }
  return warnings;
}

std::string toml_basic_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; as unsigned it is copied unchanged.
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
  return quoted + '"';
}

std::string crate_source_config(const std::filesystem::path& crates_dir) {
  // Without a crates directory there is no source replacement to write.
  if (crates_dir.empty()) return "";
  return "# Written by brax_server for every build.\n"
         "[source.crates-io]\n"
         "replace-with = \"brax-local-crates\"\n"
         "\n"
         "[source.brax-local-crates]\n"
         "directory = " +
         toml_basic_string(crates_dir.string()) + "\n";
}

std::filesystem::path output_directory(const std::filesystem::path& target_dir,
                                       const std::string& target,
                                       const std::string& profile) {
  // With profile "release", no target gives <target_dir>/release, and a triple gives
  // <target_dir>/<triple>/release.
  return target.empty() ? target_dir / profile : target_dir / target / profile;
}

}  // namespace brax::server
