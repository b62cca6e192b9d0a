// How one build is confined: the user it runs as, the bubblewrap command line
// that gives it its own mount, PID, IPC, UTS and network namespaces with only
// its job directory writable, its environment and its resource limits. The
// result is a Launch, a plain description the build runner carries out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brax::server {

enum class SandboxMode { kBubblewrap, kNone };

// Per-build limits. Processes and memory go to a cgroup where the server may
// make one, otherwise to setrlimit; CPU time is both a cgroup watch and a
// per-process setrlimit; disk is the largest file and the total written under
// the job directory.
struct BuildLimits {
  int processes = 512;                            // tasks, threads included
  std::uint64_t memory = std::uint64_t{4} << 30;  // bytes
  std::chrono::seconds cpu = std::chrono::hours(1);
  std::uint64_t disk = std::uint64_t{8} << 30;  // bytes under the job
};

struct SandboxSettings {
  SandboxMode mode = SandboxMode::kBubblewrap;
  std::string build_user = "brax-build";
  bool network = false;  // loopback only unless set
  // Masked with an empty directory should it lie below a directory the
  // sandbox shows (/usr, /etc).
  std::filesystem::path state_dir;
  BuildLimits limits;
};

// The identity builds run as. When the server is root it is build_user;
// otherwise the server cannot change user and builds keep its uid (the user
// namespace still hides everything outside the sandbox).
struct BuildIdentity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Looks up settings.build_user. Fatal stop when the server runs as root and
// the user does not exist, or names root.
BuildIdentity resolve_build_identity(const SandboxSettings& settings);

// A host directory or file made visible inside the sandbox at `target`.
struct Bind {
  std::filesystem::path source;
  std::string target;
  bool writable = false;
};

// What one build needs besides the settings: the caller adds read-only
// binds (a crates directory, a toolchain), writable ones (a build cache) and
// environment entries, which replace the defaults of the same name.
struct BuildSpec {
  std::vector<std::string> command;
  std::filesystem::path job_directory;
  std::vector<Bind> binds;
  std::vector<std::pair<std::string, std::string>> environment;
};

// Where the job directory appears inside the sandbox; HOME, CARGO_HOME and
// CARGO_TARGET_DIR are below it.
inline constexpr const char* kSandboxJobDirectory = "/job";

// Where the launcher, in a mount namespace of its own, mounts the tmpfs that
// holds the staged binds; it shadows the host's directory there only.
inline constexpr const char* kSandboxStageDirectory = "/tmp";

// Everything the process that becomes the build does between fork and exec,
// worked out beforehand so the child only makes system calls.
struct Launch {
  std::vector<std::string> argv;         // argv[0] is searched on PATH
  std::vector<std::string> environment;  // NAME=value, the whole environment
  std::filesystem::path directory;       // working directory at exec
  // Root only: in a private mount namespace, each source is bound onto its
  // staging path, which the build user can reach even when the source lies
  // in the server's 0700 state directory. Bubblewrap binds the staging path.
  struct Staged {
    std::filesystem::path source;
    std::filesystem::path target;
    bool directory;
  };
  std::vector<Staged> staged;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::pair<int, std::uint64_t>> rlimits;  // RLIMIT_*, value
  std::vector<std::filesystem::path> cgroup_procs;     // files to join
};

// What the cgroup of a build already enforces, so the matching setrlimit
// (which counts per user, not per build) is left out.
struct CgroupCover {
  bool processes = false;
  bool memory = false;
};

// The launch of `spec` under `settings`: for bubblewrap, `bwrap` with the
// system directories read-only, a private /tmp of at most the disk limit,
// /proc, a minimal /dev, the job directory writable at /job, the extra binds,
// no network unless settings.network, and an environment of PATH, HOME,
// CARGO_HOME, CARGO_TARGET_DIR, TMPDIR and the caller's entries; for none, the
// command itself in the job directory with the server's environment plus the
// caller's entries.
Launch prepare_launch(const SandboxSettings& settings,
                      const BuildIdentity& identity, const BuildSpec& spec,
                      CgroupCover cover);

// Hands `directory` and everything in it to the build user when builds run
// as another user than the server's, mode 0700 at the top. Links are
// changed themselves, never what they point to.
void give_to_build_user(const std::filesystem::path& directory,
                        const BuildIdentity& identity);

// The warning printed at start and written to every job's log when builds
// are not sandboxed.
std::string unsandboxed_warning();

}  // namespace brax::server
