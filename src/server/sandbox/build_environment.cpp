/*
 * Decides whether one NAME=VALUE entry may go into every build, and merges such entries into an
 * environment. The check looks at the entry's shape first, then searches a fixed table from top to
 * bottom; its answer is a message, empty for acceptance. The merge makes no check of its own, so a
 * caller that wants refusals has to ask for them first. Both take the name as the text before the
 * first '=', and neither keeps state between calls.
 */
#include "server/sandbox/build_environment.h"

#include <algorithm>

namespace brax::server {
namespace {

// One row of the table. The reason is appended after "cannot be set for builds: ", so it starts in
// lower case and carries no full stop.
struct Refused {
  std::string_view name;  // ending in '_' for a whole family
  const char* reason;
};

constexpr const char* kLoader =
    "the dynamic loader would load or look up code with it in every program "
    "of the build, compiler and linker included";
constexpr const char* kSandboxSets =
    "the sandbox sets it; only the sandbox's own directories exist there";
constexpr const char* kCacheSets =
    "the server points it at the build's own warm cache and makes that "
    "writable for the build; another directory would be shared between "
    "builds";
constexpr const char* kCompiler =
    "the server's toolchain compiles every build, through nothing else; a "
    "wrapper such as a shared compiler cache would carry one build's output "
    "into another";
constexpr const char* kFlags =
    "it replaces, without a word, the rustflags of a project's own "
    ".cargo/config.toml";

constexpr const char* kLibrary =
    "the C library would load code or change how it runs with it in every "
    "program of the build";
constexpr const char* kInterpreter =
    "the interpreter it is for (a shell, Perl, Python, Ruby, Node.js, git) "
    "would load or run code with it in every script of the build";
constexpr const char* kTargetSettings =
    "cargo's per-target settings (linker, runner, rustflags) come from the "
    "server's --target and the project's own .cargo/config.toml; one set "
    "for every build would replace them without a word";
// Reached by names without a row of their own, such as CARGO_BUILD_JOBS; CARGO_BUILD_RUSTFLAGS
// matches an earlier row with a narrower reason.
constexpr const char* kBuildSettings =
    "cargo's build settings are the server's (target, toolchain, cache) or "
    "the project's own .cargo/config.toml";

// Specific names before the families that hold them: the first match gives
// the reason.
constexpr Refused kRefused[] = {
    {"LD_", kLoader},
    {"GLIBC_TUNABLES", kLibrary},
    {"GCONV_PATH", kLibrary},
    {"LOCPATH", kLibrary},
    {"NLSPATH", kLibrary},
    {"HOSTALIASES", kLibrary},
    {"BASH_ENV", "every shell script of the build would run its file first"},
    {"ENV", kInterpreter},
    {"SHELLOPTS", kInterpreter},
    {"BASHOPTS", kInterpreter},
    {"PERL5OPT", kInterpreter},
    {"PERL5LIB", kInterpreter},
    {"PERLLIB", kInterpreter},
    {"PERL5DB", kInterpreter},
    {"PYTHONPATH", kInterpreter},
    {"PYTHONSTARTUP", kInterpreter},
    {"PYTHONHOME", kInterpreter},
    {"PYTHONUSERBASE", kInterpreter},
    {"RUBYOPT", kInterpreter},
    {"RUBYLIB", kInterpreter},
    {"NODE_OPTIONS", kInterpreter},
    {"NODE_PATH", kInterpreter},
    {"GIT_CONFIG", kInterpreter},
    {"GIT_CONFIG_", kInterpreter},
    {"GIT_EXEC_PATH", kInterpreter},
    {"PATH", kSandboxSets},
    {"HOME", kSandboxSets},
    {"TMPDIR", kSandboxSets},
    {"CARGO_HOME", kCacheSets},
    {"CARGO_TARGET_DIR", kCacheSets},
    {"CARGO_BUILD_TARGET_DIR", kCacheSets},
    {"RUSTC", kCompiler},
    {"RUSTC_WRAPPER", kCompiler},
    {"RUSTC_WORKSPACE_WRAPPER", kCompiler},
    {"CARGO_BUILD_RUSTC", kCompiler},
    {"CARGO_BUILD_RUSTC_WRAPPER", kCompiler},
    {"CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER", kCompiler},
    {"RUSTFLAGS", kFlags},
    {"CARGO_ENCODED_RUSTFLAGS", kFlags},
    {"CARGO_BUILD_RUSTFLAGS", kFlags},
    {"CARGO_BUILD_TARGET",
     "the server's --target picks the target, and the artifacts are taken "
     "from that target's directory"},
    {"CARGO_BUILD_", kBuildSettings},
    {"CARGO_TARGET_", kTargetSettings},
    {"CARGO_PROFILE_",
     "it overrides, for every project, the profiles of its own Cargo.toml "
     "(optimisation, debug information, panic strategy, ...)"},
    {"RUSTC_BOOTSTRAP",
     "it unlocks the compiler's unstable features on a stable toolchain for "
     "every project"},
    {"__CARGO_TEST_CHANNEL_OVERRIDE_DO_NOT_USE_THIS",
     "it unlocks cargo's unstable features on a stable toolchain for every "
     "project"},
};

// The ASCII ranges are written out, so the answer does not depend on the locale. The empty name is
// turned away before name[0] is read.
bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_';
  });
}

// Cuts at the first '=', so a value may hold more of them: BOARD=rev-b=2 gives BOARD. Without any
// '=' the whole entry comes back. The result is a view into the caller's text and must not outlive
// it.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::string refuse_build_variable(std::string_view entry) {
  const std::string_view name = name_of(entry);
  // Equal lengths mean there was no '='. OPENSSL_STATIC= passes with 14 characters against 15, so
  // an empty value is allowed, while =value fails on its empty name.
  if (name.size() == entry.size() || !is_variable_name(name))
    return std::string("\"").append(entry).append(
        "\" is not NAME=VALUE with a variable name");
  for (const Refused& refused : kRefused) {
    // A trailing underscore selects prefix matching; other rows must equal the whole name. So ENV
    // leaves ENVIRONMENT alone, and GIT_CONFIG needs its row beside GIT_CONFIG_, which does not
    // match the bare name.
    const bool family = refused.name.ends_with('_');
    if (family ? name.starts_with(refused.name) : name == refused.name)
      return std::string(name) + " cannot be set for builds: " + refused.reason;
  }
  return "";
}

// Works on its own copy of the environment. When entries repeat a name the last one wins, because
// an entry appended earlier is found by the next search.
std::vector<std::string> with_build_variables(
    std::vector<std::string> environment,
    const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::string_view name = name_of(entry);
    const auto same = std::find_if(
        environment.begin(), environment.end(),
        [name](const std::string& known) { return name_of(known) == name; });
    // Overwriting keeps the variable's position. Appending regardless would leave two entries of
    // one name, and which of them a program sees would depend on how it looks them up.
    if (same != environment.end())
      *same = entry;
    else
      environment.push_back(entry);
  }
  return environment;
}

}  // namespace brax::server
