/*
 * Turns the sandbox settings, the build identity and one build's needs into a Launch; nothing here
 * starts the build. resolve_build_identity decides the user, and its result feeds both
 * give_to_build_user, which hands directories over, and prepare_launch. In bubblewrap mode
 * prepare_launch has add_bubblewrap compose the command line, and otherwise it uses the command as
 * given. Both modes then get the same resource limits, less those a cgroup already enforces.
 */
#include "server/build/sandbox.h"

#include <ftw.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/fatal.h"

extern char** environ;

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// Shown read-only; on a merged-/usr system the /bin, /lib... entries are
// symbolic links and are recreated as such.
constexpr const char* kSystemDirectories[] = {
    "/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// Compares whole path components, so "/usr/lib" is below "/usr" but "/usrlocal" is not. A
// directory counts as below itself.
bool is_below(const fs::path& path, const fs::path& directory) {
  const auto [end, unused] = std::mismatch(directory.begin(), directory.end(),
                                           path.begin(), path.end());
  return end == directory.end();
}

void add(std::vector<std::string>& argv,
         std::initializer_list<std::string> words) {
  argv.insert(argv.end(), words);
}

std::vector<std::pair<std::string, std::string>> sandbox_environment(
    const BuildSpec& spec) {
  const std::string job = kSandboxJobDirectory;
  std::vector<std::pair<std::string, std::string>> environment = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", job},
      {"CARGO_HOME", job + "/.cargo"},
      {"CARGO_TARGET_DIR", job + "/target"},
      {"TMPDIR", "/tmp"},
      {"LANG", "C.UTF-8"},
  };
  for (const auto& [name, value] : spec.environment) {
    // A caller's entry overwrites the default in place, so each default name appears once: a given
    // CARGO_HOME replaces "/job/.cargo".
    const auto same = std::find_if(
        environment.begin(), environment.end(),
        [&name](const auto& entry) { return entry.first == name; });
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
  add(argv, {"bwrap", "--unshare-user", "--unshare-ipc", "--unshare-pid",
             "--unshare-uts", "--unshare-cgroup-try", "--die-with-parent",
             "--hostname", "brax-build"});
  if (!settings.network) argv.push_back("--unshare-net");
  for (const char* directory : kSystemDirectories) {
    struct stat status;
    // lstat reports the link itself, which lets /bin be recreated as a link instead of bound as a
    // directory. Entries the host lacks, often /libx32, are skipped.
    if (::lstat(directory, &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      std::error_code error;
      const fs::path target = fs::read_symlink(directory, error);
      if (!error) add(argv, {"--symlink", target.string(), directory});
    } else if (S_ISDIR(status.st_mode)) {
      add(argv, {"--ro-bind", directory, directory});
    }
  }
  // bwrap carries out its mounts in argument order, so the mask has to come after the read-only
  // binds or they would cover it again. A state directory that does not exist is left out, since
  // its mount point could not be created inside a read-only bind.
  for (const char* directory : kSystemDirectories) {
    if (!settings.state_dir.empty() &&
        is_below(settings.state_dir, directory) &&
        fs::is_directory(settings.state_dir))
      add(argv, {"--tmpfs", settings.state_dir.string()});
  }
  // --size applies only to the --tmpfs that follows it, so the two must stay together.
  add(argv, {"--proc", "/proc", "--dev", "/dev", "--size",
             std::to_string(settings.limits.disk), "--tmpfs", "/tmp"});

  // The job directory is bound first, so that a bind with a target below /job lands on top of it
  // rather than being hidden.
  std::vector<Bind> binds = {{spec.job_directory, kSandboxJobDirectory, true}};
  binds.insert(binds.end(), spec.binds.begin(), spec.binds.end());
  for (const Bind& bind : binds) {
    fs::path source = bind.source;
    // A build user other than the server's cannot walk into the state
    // directory; the launcher binds the source where it can.
    if (identity.switch_user) {
      // The number is the list's size before this entry is added, giving /tmp/0, /tmp/1 and so on.
      // Taking it after the push would shift the names.
      const fs::path staged = fs::path(kSandboxStageDirectory) /
                              std::to_string(launch.staged.size());
      launch.staged.push_back(
          {bind.source, staged, fs::is_directory(bind.source)});
      source = staged;
    }
    add(argv,
        {bind.writable ? "--bind" : "--ro-bind", source.string(), bind.target});
  }
  // --clearenv must come before the --setenv options, or it would wipe them.
  add(argv, {"--chdir", kSandboxJobDirectory, "--clearenv"});
  for (const auto& [name, value] : sandbox_environment(spec))
    add(argv, {"--setenv", name, value});
  // Ends bwrap's own options, so that a command word starting with a dash is not read as one.
  argv.push_back("--");
  argv.insert(argv.end(), spec.command.begin(), spec.command.end());

  // bwrap itself needs nothing of the server's environment.
  launch.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  launch.directory = "/";
}

// nftw takes a plain function; each walk runs on one thread.
thread_local const BuildIdentity* walk_identity = nullptr;

// A nonzero return would end the walk, so 0 is returned even when lchown fails and the remaining
// entries still get their turn.
int change_owner(const char* path, const struct stat*, int, FTW*) {
  ::lchown(path, walk_identity->uid, walk_identity->gid);
  return 0;
}

}  // namespace

void give_to_build_user(const std::filesystem::path& directory,
                        const BuildIdentity& identity) {
  if (!identity.switch_user) return;
  // Must be set before the walk, because change_owner reads the identity from here. FTW_PHYS keeps
  // nftw from following links, and FTW_MOUNT keeps it on the one file system.
  walk_identity = &identity;
  ::nftw(directory.c_str(), change_owner, 32, FTW_PHYS | FTW_MOUNT);
  ::chmod(directory.c_str(), 0700);
}

BuildIdentity resolve_build_identity(const SandboxSettings& settings) {
  BuildIdentity identity;
  identity.uid = ::getuid();
  identity.gid = ::getgid();
  // The effective uid decides whether the process may change user, so a server that is not root
  // keeps its own ids and switch_user stays false.
  if (::geteuid() != 0) return identity;
  const passwd* entry = ::getpwnam(settings.build_user.c_str());
  if (entry == nullptr)
    fatal_stop("Build user " + settings.build_user + " does not exist",
               "create it with scripts/install-deps.sh or name another with "
               "--build-user");
  if (entry->pw_uid == 0)
    fatal_stop("Build user " + settings.build_user + " is root",
               "builds must not run with the server's privileges");
  identity.switch_user = true;
  identity.uid = entry->pw_uid;
  identity.gid = entry->pw_gid;
  return identity;
}

Launch prepare_launch(const SandboxSettings& settings,
                      const BuildIdentity& identity, const BuildSpec& spec,
                      CgroupCover cover) {
  // cgroup_procs is left empty here; run_sandboxed_build fills it in from the build's cgroup.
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
  // RLIMIT_NPROC counts all of the user's processes and RLIMIT_AS the address space of each
  // process, so they only stand in where the cgroup could not take the limit.
  if (!cover.processes)
    launch.rlimits.emplace_back(RLIMIT_NPROC, limits.processes);
  if (!cover.memory) launch.rlimits.emplace_back(RLIMIT_AS, limits.memory);
  // The count is in seconds, 3600 for the default hour. It applies to each process on its own; the
  // sum over the build is watched through BuildCgroup::cpu_used.
  launch.rlimits.emplace_back(RLIMIT_CPU, limits.cpu.count());
  // Caps the size of any single file; the total is measured with disk_usage while the build runs.
  launch.rlimits.emplace_back(RLIMIT_FSIZE, limits.disk);
  // No core dumps, which would otherwise use up the job's disk quota.
  launch.rlimits.emplace_back(RLIMIT_CORE, 0);
  return launch;
}

std::string unsandboxed_warning() {
  return "warning: --sandbox none: builds run as the server's own user "
         "with its files, keys and network in reach; only the resource "
         "limits apply";
}

}  // namespace brax::server
