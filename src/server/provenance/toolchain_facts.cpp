/*
 * Asks the server's rustc for its version and sysroot, hashes the rustc program and the target's
 * libstd rlib, and returns the answers as ToolchainFacts. The sysroot and, for an empty target,
 * the host from the version text decide where the library is looked for, so both runs come before
 * that search. A failed step adds its reason to *problem and the later steps still run; a
 * toolchain without rustc is the one early return.
 */
#include "server/provenance/toolchain_facts.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "server/digest/sha256.h"
#include "server/sandbox/build_runner.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// Each run gets this limit of its own, so the two runs of read_toolchain_facts may take 60 seconds
// together.
constexpr auto kRustcTimeLimit = std::chrono::seconds(30);

// What `rustc ARGS` prints, or nothing when it fails.
std::optional<std::string> rustc_says(const fs::path& rustc,
                                      std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), rustc.string());
  const std::atomic<bool> stop{false};
  std::string output;
  const BuildResult result =
      run_build(plain_launch(arguments, "/"), kRustcTimeLimit, stop,
                [&output](std::string_view text) { output += text; });
  if (result.end != BuildEnd::kSucceeded) return std::nullopt;
  return output;
}

// The value of the line "name: value" of rustc -vV.
std::string field(const std::string& text, const std::string& name) {
  // The colon and space belong to the key, so a longer name with the same beginning does not
  // match. For "host", the line "host: x86_64-unknown-linux-gnu" gives "x86_64-unknown-linux-gnu".
  const std::string key = name + ": ";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    start = end + 1;
  }
  return "";
}

std::string digest_of(const fs::path& path, std::string* problem) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string reason;
  std::optional<std::string> digest;
  if (file.get() < 0)
    reason = describe_os_error(errno);
  else
    digest = file_sha256_hex(file.get(), &reason);
  if (!digest)
    *problem += "cannot digest " + path.string() + ": " + reason + "; ";
  return digest.value_or("");
}

}  // namespace

ToolchainFacts read_toolchain_facts(const Toolchain& toolchain,
                                    const std::string& target,
                                    std::string* problem) {
  ToolchainFacts facts;
  if (toolchain.rustc.empty()) {
    *problem = "no rustc beside " + toolchain.cargo.string();
    return facts;
  }
  std::error_code error;
  const fs::path rustc = fs::canonical(toolchain.rustc, error);
  facts.rustc_path = (error ? toolchain.rustc : rustc).string();
  const std::optional<std::string> version = rustc_says(rustc, {"-vV"});
  const std::optional<std::string> sysroot =
      rustc_says(rustc, {"--print", "sysroot"});
  if (!version || !sysroot) {
    *problem += toolchain.rustc.string() + " -vV failed; ";
  } else {
    facts.release = field(*version, "release");
    facts.commit = field(*version, "commit-hash");
    facts.host = field(*version, "host");
  }
  facts.rustc_sha256 = digest_of(facts.rustc_path, problem);
  if (sysroot) {
    // rustc ends the sysroot with a newline, which would otherwise become part of the path.
    // Sysroot "/usr", target "" and host "x86_64-unknown-linux-gnu" give
    // "/usr/lib/rustlib/x86_64-unknown-linux-gnu/lib".
    const fs::path library = fs::path(std::string(trim_white_space(*sysroot))) /
                             "lib/rustlib" /
                             (target.empty() ? facts.host : target) / "lib";
    for (const auto& entry : fs::directory_iterator(library, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("libstd-") && name.ends_with(".rlib")) {
        facts.std_path = entry.path().string();
        break;
      }
    }
    if (facts.std_path.empty())
      *problem += "no libstd-*.rlib in " + library.string() + "; ";
    else
      facts.std_sha256 = digest_of(facts.std_path, problem);
  }
  // Each reason ends in "; " so that another can follow; the last separator is cut here, turning
  // "a; b; " into "a; b".
  if (problem->ends_with("; ")) problem->resize(problem->size() - 2);
  return facts;
}

}  // namespace brax::server
