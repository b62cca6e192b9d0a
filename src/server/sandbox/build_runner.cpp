#include "server/sandbox/build_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"

extern char** environ;

namespace brax::server {
namespace {

constexpr int kPollIntervalMs = 100;
constexpr auto kCheckInterval = std::chrono::seconds(1);

using Descriptor = FileDescriptor;

std::string describe_status(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
           " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "ended with wait status " + std::to_string(status);
}

// The program a launch runs: argv[0] as a path, or found on the PATH of the
// launch's environment. Empty when it is nowhere.
std::string find_program(const Launch& launch) {
  const std::string& name = launch.argv.front();
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : launch.environment)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    // An empty entry means the working directory, as in execvp.
    const std::string directory =
        end == start ? std::string(".") : path.substr(start, end - start);
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// A null-terminated array of pointers into `words`, which must outlive it.
std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> result;
  for (const std::string& word : words)
    result.push_back(const_cast<char*>(word.c_str()));
  result.push_back(nullptr);
  return result;
}

// The launch in the form the child uses: only pointers and numbers, so
// between fork and exec it makes system calls and nothing else (another
// thread of the server may have held the allocator's lock at the fork).
struct ChildPlan {
  struct Staged {
    const char* source;
    const char* target;
    bool directory;
    int fd;            // the source, opened by the child
    char fd_path[32];  // "/proc/self/fd/<fd>", filled in by the child
  };
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> environment;
  const char* directory = nullptr;
  std::vector<const char*> cgroup_procs;
  std::vector<std::pair<int, rlimit>> rlimits;
  mutable std::vector<Staged> staged;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int output_fd = -1;
};

[[noreturn]] void child_fails(const char* step) {
  static constexpr char kPrefix[] = "[brax_server] cannot start the build: ";
  [[maybe_unused]] ssize_t ignored =
      ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = ::write(STDERR_FILENO, step, std::strlen(step));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

// "/proc/self/fd/<fd>" into `path` without the allocator.
void format_fd_path(int fd, char (&path)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(path, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  char* out = path + sizeof kPrefix - 1;
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

void stage_binds(const ChildPlan& plan) {
  // A mount namespace of the launcher's own, private, so nothing done here
  // reaches the host's mount table.
  if (::unshare(CLONE_NEWNS) != 0) child_fails("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    child_fails("private mounts");
  // Opened before the staging tmpfs hides anything below its mount point.
  for (ChildPlan::Staged& staged : plan.staged) {
    // The sources are the server's paths; a link at the last step is
    // refused all the same.
    staged.fd = ::open(staged.source, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (staged.fd < 0) child_fails("opening a bind source");
    format_fd_path(staged.fd, staged.fd_path);
  }
  if (::mount("tmpfs", kSandboxStageDirectory, "tmpfs", MS_NOSUID | MS_NODEV,
              "mode=0755") != 0)
    child_fails("staging mount");
  for (const ChildPlan::Staged& staged : plan.staged) {
    if (staged.directory) {
      if (::mkdir(staged.target, 0755) != 0) child_fails("staging mkdir");
    } else {
      const int fd =
          ::open(staged.target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) child_fails("staging file");
      ::close(fd);
    }
    if (::mount(staged.fd_path, staged.target, nullptr, MS_BIND | MS_REC,
                nullptr) != 0)
      child_fails("staging bind");
  }
}

[[noreturn]] void become_build(const ChildPlan& plan) {
  // A session of its own: the build and everything it starts share one
  // process group id, killed as a whole.
  if (::setsid() < 0) child_fails("setsid");
  const int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0)
    child_fails("standard input");
  if (::dup2(plan.output_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.output_fd, STDERR_FILENO) < 0)
    child_fails("output pipe");
  // Nothing else of the server (its sockets, other jobs' pipes) is inherited.
  ::close_range(STDERR_FILENO + 1, ~0u, 0);

  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // the server ignores it

  for (const char* procs : plan.cgroup_procs) {
    const int fd = ::open(procs, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) child_fails("joining the cgroup");
    ::close(fd);
  }
  for (const auto& [resource, limit] : plan.rlimits)
    if (::setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0)
      child_fails("setrlimit");
  if (!plan.staged.empty()) stage_binds(plan);
  if (::chdir(plan.directory) != 0) child_fails("chdir");
  if (plan.switch_user) {
    // Groups first, then the group, then the user: each step still needs
    // root's privilege, and after the last none is left.
    if (::setgroups(1, &plan.gid) != 0 ||
        ::setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
        ::setresuid(plan.uid, plan.uid, plan.uid) != 0)
      child_fails("switching to the build user");
  }
  // Changing user clears it, so it comes after: should the server die, so
  // does the build.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.environment.data());
  child_fails(plan.argv.front());
}

pid_t start(const Launch& launch, int output_fd, std::string* error) {
  ChildPlan plan;
  plan.program = find_program(launch);
  if (plan.program.empty()) {
    *error = "cannot start " + launch.argv.front() + ": " +
             describe_os_error(ENOENT);
    return -1;
  }
  plan.argv = pointers(launch.argv);
  plan.environment = pointers(launch.environment);
  plan.directory = launch.directory.c_str();
  for (const auto& procs : launch.cgroup_procs)
    plan.cgroup_procs.push_back(procs.c_str());
  for (const auto& [resource, value] : launch.rlimits) {
    const rlim_t limit = static_cast<rlim_t>(value);
    // CPU time past the soft limit brings SIGXCPU, which a shell reports by
    // name; the hard limit a little later is SIGKILL for whoever ignores it.
    const rlim_t hard = resource == RLIMIT_CPU ? limit + 5 : limit;
    plan.rlimits.push_back({resource, rlimit{limit, hard}});
  }
  for (const Launch::Staged& staged : launch.staged)
    plan.staged.push_back({staged.source.c_str(),
                           staged.target.c_str(),
                           staged.directory,
                           -1,
                           {}});
  plan.switch_user = launch.switch_user;
  plan.uid = launch.uid;
  plan.gid = launch.gid;
  plan.output_fd = output_fd;

  const pid_t pid = ::fork();
  if (pid == 0) become_build(plan);
  if (pid < 0) *error = "cannot fork: " + describe_os_error(errno);
  return pid;
}

// Reads what is in the pipe now; false at end of file.
bool drain(int fd, const std::function<void(std::string_view)>& output) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      output(std::string_view(buffer, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

// True once the child has exited; it stays a zombie, so its pid (and with it
// the process group id) cannot be reused before the group is killed. A
// failed wait (something else reaped the child, say) counts as an exit,
// with its errno value in *error: that build fails, the server goes on.
bool has_exited(pid_t pid, int* error) {
  siginfo_t info;
  info.si_pid = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    *error = errno;
    return true;
  }
  return info.si_pid == pid;
}

// The child's wait status; 0 with the errno value in *error when the wait
// fails.
int reap(pid_t pid, int* error) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    if (*error == 0) *error = errno;
    return 0;
  }
  return status;
}

}  // namespace

Launch plain_launch(const std::vector<std::string>& command,
                    const std::filesystem::path& directory,
                    const std::vector<std::string>& environment) {
  Launch launch;
  launch.argv = command;
  launch.directory = directory;
  const auto name_of = [](std::string_view entry) {
    return entry.substr(0, entry.find('='));
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    const bool replaced = std::any_of(
        environment.begin(), environment.end(),
        [&](const std::string& added) { return name_of(added) == name; });
    if (!replaced) launch.environment.emplace_back(*entry);
  }
  launch.environment.insert(launch.environment.end(), environment.begin(),
                            environment.end());
  return launch;
}

BuildResult run_build(const Launch& launch,
                      std::chrono::milliseconds time_limit,
                      const std::atomic<bool>& stop,
                      const std::function<void(std::string_view)>& output,
                      const LimitCheck& check) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {BuildEnd::kNotStarted,
            "cannot make a pipe: " + describe_os_error(errno)};
  Descriptor read_end(fds[0]);
  Descriptor write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  std::string error;
  const pid_t pid = start(launch, write_end.get(), &error);
  write_end.reset();
  if (pid < 0) return {BuildEnd::kNotStarted, error};

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + time_limit;
  auto next_check = started + kCheckInterval;
  bool open = true;
  BuildEnd forced = BuildEnd::kSucceeded;
  std::string over_limit;
  int wait_error = 0;
  for (;;) {
    if (open) {
      pollfd wait_for = {read_end.get(), POLLIN, 0};
      if (::poll(&wait_for, 1, kPollIntervalMs) > 0)
        open = drain(read_end.get(), output);
    } else {
      ::usleep(kPollIntervalMs * 1000);
    }
    if (has_exited(pid, &wait_error)) break;
    if (stop) forced = BuildEnd::kStopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) forced = BuildEnd::kTimedOut;
    if (check && now >= next_check && forced == BuildEnd::kSucceeded) {
      next_check = now + kCheckInterval;
      if (std::optional<std::string> reason = check()) {
        forced = BuildEnd::kOverLimit;
        over_limit = std::move(*reason);
      }
    }
    if (forced != BuildEnd::kSucceeded) break;
  }
  // Also ends what the build left behind in its session (a server started by
  // a build script, say), so nothing outlives the job.
  ::kill(-pid, SIGKILL);
  const int status = reap(pid, &wait_error);
  if (open) drain(read_end.get(), output);
  if (wait_error != 0)
    return {BuildEnd::kFailed,
            "cannot wait for the build: " + describe_os_error(wait_error)};

  if (forced == BuildEnd::kTimedOut) {
    return {forced, "stopped: wall-clock limit of " +
                        duration_text(time_limit) + " reached"};
  }
  if (forced == BuildEnd::kStopped)
    return {forced, "stopped: the job was abandoned or the server shut down"};
  if (forced == BuildEnd::kOverLimit) return {forced, "stopped: " + over_limit};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return {BuildEnd::kSucceeded, "exit status 0"};
  return {BuildEnd::kFailed, describe_status(status)};
}

}  // namespace brax::server
