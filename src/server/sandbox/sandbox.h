// How one build is confined: the user it runs as, the bubblewrap command line
// that gives it its own mount, PID, IPC, UTS and network namespaces with only
// its job directory writable, its environment and its resource limits. The
// result is a Launch, a plain description the build runner carries out.
//
// The server's first rule: nothing that runs with the server's privileges
// opens, copies, writes, renames or deletes through a path a build could have
// written. Such work is done either inside this confinement as the build's
// user, or with descriptor-relative calls that refuse links at every
// component (beneath.h). What the server writes for a build (cargo's
// settings) lives in the job's own directory, which no build can write, and
// is shown read-only; each build gets a fresh cargo home, and only cargo's
// target directory persists in a cache entry, so nothing a build leaves
// behind changes how a later build runs.
//
// What does not hold yet: a server that is not root cannot change user, so
// its builds share its uid (its signals and quotas); the cache entry's
// compiled outputs are trusted by cargo for the same identity and project;
// without a cgroup (root's, or one delegated to the service's user), memory
// is bounded per process (RLIMIT_AS) and the sandbox's tmpfs sizes, not per
// build.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"
#include "server/outcome.h"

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

// The sizes of the sandbox's own tmpfs mounts, /tmp and /dev/shm: parts of
// the memory limit, since their pages are memory (and charged to the build's
// cgroup where there is one), and never more than the disk limit.
std::uint64_t tmp_size(const BuildLimits& limits);
std::uint64_t shm_size(const BuildLimits& limits);

struct SandboxSettings {
  SandboxMode mode = SandboxMode::kBubblewrap;
  // A pool "<build_user>-1", "-2", ... as far as those users exist, one per
  // build running at once; else this one user for every build.
  std::string build_user = "brax-build";
  bool network = false;  // loopback only unless set
  // Masked with an empty directory should it lie below a directory the
  // sandbox shows (/usr, /etc).
  std::filesystem::path state_dir;
  BuildLimits limits;
};

// The identity builds run as. When the server is root it is a user of the
// build pool; otherwise the server cannot change user and builds keep its
// uid (the user namespace still hides everything outside the sandbox).
struct BuildIdentity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The pool of build users of `settings`: its users' identities, empty when
// the server is not root (builds keep its uid). Fatal stop when the server
// runs as root and no such user exists, or one is root.
std::vector<BuildIdentity> build_user_pool(const SandboxSettings& settings);

// One build's hold on a user of the pool: no other build on this host runs
// as that user until it goes (a lock file in a directory of root's, so
// `brax_server run-build` processes on one Slurm node share the pool too).
class BuildUserLease {
 public:
  BuildUserLease(BuildIdentity identity, int lock_fd)
      : identity_(identity), lock_(lock_fd) {}
  const BuildIdentity& identity() const { return identity_; }

 private:
  BuildIdentity identity_;
  FileDescriptor lock_;
};

// Takes a free user of `pool` (the server's own identity for an empty pool),
// waiting while all are taken; nothing when `stop` is set meanwhile, or,
// with the reason in `reason` (when given), when the users' lock directory
// cannot be used: that build fails, the server goes on.
std::optional<BuildUserLease> lease_build_user(
    const std::vector<BuildIdentity>& pool, const std::atomic<bool>& stop,
    std::string* reason = nullptr);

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

// Where the project appears inside the sandbox (HOME), and cargo's target
// directory below it: fixed paths, so a build's log names neither the state
// directory nor a cache entry, and a warm cache stays warm.
inline constexpr const char* kSandboxJobDirectory = "/job";
inline constexpr const char* kSandboxTargetDirectory = "/job/target";
// Where a build's own sealed crates appear, read-only, each at
// /crates/NAME-VERSION: a fixed path, the same in every build, so a build
// learns nothing of the state directory's and cargo sees the same sources
// at the same paths whichever job it builds.
inline constexpr const char* kSandboxCrateStore = "/crates";
// A fresh cargo home in the build's private /tmp; the server's settings for
// cargo are bound read-only as its config.toml.
inline constexpr const char* kSandboxCargoHome = "/tmp/cargo-home";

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
// system directories read-only, no new user namespaces inside
// (--disable-userns), a private /tmp and /dev/shm of tmp_size and shm_size,
// /proc, a minimal read-only /dev, the job directory writable at /job, the
// extra binds, the rest of the root read-only, no network unless
// settings.network, and an environment of PATH, HOME, CARGO_HOME,
// CARGO_TARGET_DIR, TMPDIR and the caller's entries; for none, the command
// itself in the job directory with the server's environment plus the
// caller's entries.
Launch prepare_launch(const SandboxSettings& settings,
                      const BuildIdentity& identity, const BuildSpec& spec,
                      CgroupCover cover);

// Hands `directory` and everything in it to the build user when builds run
// as another user than the server's, mode 0700 at the top. Descriptor-
// relative (beneath.h): links are changed themselves, never what they point
// to, and no step leaves the tree. A failure names the file: a build that
// cannot own its tree would only fail later, less plainly.
Outcome give_to_build_user(const std::filesystem::path& directory,
                           const BuildIdentity& identity);

// The warning printed at start and written to every job's log when builds
// are not sandboxed.
std::string unsandboxed_warning();

}  // namespace brax::server
