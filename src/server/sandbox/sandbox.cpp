#include "server/sandbox/sandbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/fatal.h"
#include "server/sandbox/beneath.h"

extern char** environ;

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// Shown read-only; on a merged-/usr system the /bin, /lib... entries are
// symbolic links and are recreated as such.
constexpr const char* kSystemDirectories[] = {
    "/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool is_below(const fs::path& path, const fs::path& directory) {
  const auto [end, unused] = std::mismatch(directory.begin(), directory.end(),
                                           path.begin(), path.end());
  return end == directory.end();
}

void add(std::vector<std::string>& argv,
         std::initializer_list<std::string> words) {
  argv.insert(argv.end(), words);
}

// Where the locks of the build user pool live: root's own directory, made
// at first use, so no other user can take or fake a lock.
constexpr const char* kUserLockDirectory = "/run/brax-build-users";

std::vector<std::pair<std::string, std::string>> sandbox_environment(
    const BuildSpec& spec) {
  const std::string job = kSandboxJobDirectory;
  std::vector<std::pair<std::string, std::string>> environment = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", job},
      {"CARGO_HOME", kSandboxCargoHome},
      {"CARGO_TARGET_DIR", kSandboxTargetDirectory},
      {"TMPDIR", "/tmp"},
      {"LANG", "C.UTF-8"},
  };
  for (const auto& [name, value] : spec.environment) {
    const auto same = std::find_if(
        environment.begin(), environment.end(),
        // An init-capture: clang before 16 cannot capture a binding.
        [&name = name](const auto& entry) { return entry.first == name; });
    if (same != environment.end())
      same->second = value;
    else
      environment.emplace_back(name, value);
  }
  return environment;
}

void add_bubblewrap(const SandboxSettings& settings,
                    const BuildIdentity& identity, const BuildSpec& spec,
                    Launch& launch) {
  std::vector<std::string>& argv = launch.argv;
  // --disable-userns: a build that could make user namespaces could use up
  // the quota of its uid and so stop every other build of that user.
  add(argv, {"bwrap", "--unshare-user", "--disable-userns", "--unshare-ipc",
             "--unshare-pid", "--unshare-uts", "--unshare-cgroup-try",
             "--die-with-parent", "--hostname", "brax-build"});
  if (!settings.network) argv.push_back("--unshare-net");
  for (const char* directory : kSystemDirectories) {
    struct stat status;
    if (::lstat(directory, &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      std::error_code error;
      const fs::path target = fs::read_symlink(directory, error);
      if (!error) add(argv, {"--symlink", target.string(), directory});
    } else if (S_ISDIR(status.st_mode)) {
      add(argv, {"--ro-bind", directory, directory});
    }
  }
  for (const char* directory : kSystemDirectories) {
    if (!settings.state_dir.empty() &&
        is_below(settings.state_dir, directory) &&
        fs::is_directory(settings.state_dir))
      add(argv, {"--tmpfs", settings.state_dir.string()});
  }
  add(argv,
      {"--proc", "/proc", "--dev", "/dev", "--size",
       std::to_string(shm_size(settings.limits)), "--tmpfs", "/dev/shm",
       "--size", std::to_string(tmp_size(settings.limits)), "--tmpfs", "/tmp"});

  std::vector<Bind> binds = {{spec.job_directory, kSandboxJobDirectory, true}};
  binds.insert(binds.end(), spec.binds.begin(), spec.binds.end());
  for (const Bind& bind : binds) {
    fs::path source = bind.source;
    // A build user other than the server's cannot walk into the state
    // directory; the launcher binds the source where it can.
    if (identity.switch_user) {
      const fs::path staged = fs::path(kSandboxStageDirectory) /
                              std::to_string(launch.staged.size());
      launch.staged.push_back(
          {bind.source, staged, fs::is_directory(bind.source)});
      source = staged;
    }
    add(argv,
        {bind.writable ? "--bind" : "--ro-bind", source.string(), bind.target});
  }
  // Writable only where the build is meant to write: /job (and what is bound
  // below it), /tmp and /dev/shm. Without this the root, a tmpfs of no size,
  // would take host memory and let a build make any path it likes.
  add(argv, {"--remount-ro", "/dev", "--remount-ro", "/"});
  add(argv, {"--chdir", kSandboxJobDirectory, "--clearenv"});
  for (const auto& [name, value] : sandbox_environment(spec))
    add(argv, {"--setenv", name, value});
  argv.push_back("--");
  argv.insert(argv.end(), spec.command.begin(), spec.command.end());

  // bwrap itself needs nothing of the server's environment.
  launch.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  launch.directory = "/";
}

std::optional<BuildIdentity> look_up_user(const std::string& name) {
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  if (found->pw_uid == 0)
    fatal_stop("Build user " + name + " is root",
               "builds must not run with the server's privileges");
  return BuildIdentity{true, found->pw_uid, found->pw_gid};
}

// The lock directory, made when missing; it must be root's own and not a
// link.
FileDescriptor open_lock_directory() {
  ::mkdir(kUserLockDirectory, 0700);
  FileDescriptor directory = open_directory(kUserLockDirectory);
  struct stat status;
  if (directory.get() < 0 || ::fstat(directory.get(), &status) != 0 ||
      status.st_uid != 0 || (status.st_mode & 0077) != 0)
    return FileDescriptor();
  return directory;
}

}  // namespace

std::uint64_t tmp_size(const BuildLimits& limits) {
  return std::min(limits.memory / 4, limits.disk);
}

std::uint64_t shm_size(const BuildLimits& limits) {
  return std::min(limits.memory / 8, limits.disk);
}

Outcome give_to_build_user(const std::filesystem::path& directory,
                           const BuildIdentity& identity) {
  if (!identity.switch_user) return Outcome::success();
  const FileDescriptor top = open_directory(directory);
  if (top.get() < 0 || ::fchown(top.get(), identity.uid, identity.gid) != 0 ||
      ::fchmod(top.get(), 0700) != 0)
    return Outcome::failure("cannot hand " + directory.string() +
                            " to the build user: " + describe_os_error(errno));
  int failed_errno = 0;
  std::string failed_name;
  walk_beneath(top.get(), [&](int parent, const std::string& name,
                              const std::string& relative, const struct stat&) {
    if (::fchownat(parent, name.c_str(), identity.uid, identity.gid,
                   AT_SYMLINK_NOFOLLOW) == 0)
      return true;
    if (failed_errno == 0) {
      failed_errno = errno;
      failed_name = relative;
    }
    return false;
  });
  if (failed_errno == 0) return Outcome::success();
  return Outcome::failure(
      "cannot hand " + (directory / failed_name).string() +
      " to the build user: " + describe_os_error(failed_errno));
}

std::vector<BuildIdentity> build_user_pool(const SandboxSettings& settings) {
  std::vector<BuildIdentity> pool;
  if (::geteuid() != 0) return pool;
  for (int i = 1;; ++i) {
    const std::optional<BuildIdentity> user =
        look_up_user(settings.build_user + "-" + std::to_string(i));
    if (!user) break;
    pool.push_back(*user);
  }
  if (pool.empty()) {
    const std::optional<BuildIdentity> user = look_up_user(settings.build_user);
    if (!user)
      fatal_stop("Build user " + settings.build_user + " (or " +
                     settings.build_user + "-1, -2, ...) does not exist",
                 "create them with scripts/install-deps.sh or name others "
                 "with --build-user");
    pool.push_back(*user);
  }
  return pool;
}

std::optional<BuildUserLease> lease_build_user(
    const std::vector<BuildIdentity>& pool, const std::atomic<bool>& stop,
    std::string* reason) {
  if (pool.empty()) return BuildUserLease({false, ::getuid(), ::getgid()}, -1);
  const FileDescriptor directory = open_lock_directory();
  if (directory.get() < 0) {
    if (reason)
      *reason = std::string("cannot use ") + kUserLockDirectory +
                ": it must be a directory of root's, mode 0700";
    return std::nullopt;
  }
  while (!stop) {
    for (const BuildIdentity& user : pool) {
      FileDescriptor lock =
          open_beneath(directory.get(), std::to_string(user.uid) + ".lock",
                       O_RDWR | O_CREAT, 0600);
      if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
        return BuildUserLease(user, lock.release());
    }
    // Every user builds: more builds run at once than the pool has users.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

Launch prepare_launch(const SandboxSettings& settings,
                      const BuildIdentity& identity, const BuildSpec& spec,
                      CgroupCover cover) {
  Launch launch;
  launch.switch_user = identity.switch_user;
  launch.uid = identity.uid;
  launch.gid = identity.gid;
  if (settings.mode == SandboxMode::kBubblewrap) {
    add_bubblewrap(settings, identity, spec, launch);
  } else {
    launch.argv = spec.command;
    launch.directory = spec.job_directory;
    for (char** entry = environ; *entry != nullptr; ++entry)
      launch.environment.emplace_back(*entry);
    for (const auto& [name, value] : spec.environment)
      launch.environment.push_back(name + "=" + value);
    // Without a sandbox the job directory stays the server's; only the
    // limits apply.
    launch.switch_user = false;
  }

  const BuildLimits& limits = settings.limits;
  if (!cover.processes)
    launch.rlimits.emplace_back(RLIMIT_NPROC, limits.processes);
  if (!cover.memory) launch.rlimits.emplace_back(RLIMIT_AS, limits.memory);
  launch.rlimits.emplace_back(RLIMIT_CPU, limits.cpu.count());
  launch.rlimits.emplace_back(RLIMIT_FSIZE, limits.disk);
  launch.rlimits.emplace_back(RLIMIT_CORE, 0);
  return launch;
}

std::string unsandboxed_warning() {
  return "warning: --sandbox none: builds run as the server's own user "
         "with its files, keys and network in reach; only the resource "
         "limits apply";
}

}  // namespace brax::server
