/*
 * Runs a command as a child process and turns the way it ends into a BuildResult. run_build opens
 * a pipe, has spawn start the child with its output on it, then alternates between draining the
 * pipe and checking for exit, a stop request and the deadline. Whichever comes first ends the
 * loop; the group is then killed, the child reaped and the leftover output passed on. The kill
 * must come before reap, because reaping frees the pid that names the group.
 */
#include "server/build_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "common/file_descriptor.h"

extern char** environ;

namespace brax::server {
namespace {

// Bounds how late an exit, a stop request or the deadline is noticed while the command prints
// nothing.
constexpr int POLL_INTERVAL_MS = 100;

using Descriptor = FileDescriptor;

// Ties init and destroy to a scope, so spawn frees the action list however it returns.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Turns a raw wait status into text: exit code 101 gives "exit status 101", a SIGKILL "killed by
// signal 9 (Killed)".
std::string describe_status(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
           " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "ended with wait status " + std::to_string(status);
}

// The server's environment with `added` in place of same-named entries.
std::vector<std::string> merge_environment(
    const std::vector<std::string>& added) {
  // Cuts at the first '=', so "A=b=c" is named "A"; an entry without '=' is its own name.
  const auto name_of = [](std::string_view entry) {
    return entry.substr(0, entry.find('='));
  };
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    const bool replaced = std::any_of(
        added.begin(), added.end(),
        [&](const std::string& new_one) { return name_of(new_one) == name; });
    // Dropped rather than left in front, since a lookup by name usually takes the first match.
    if (!replaced) merged.emplace_back(*entry);
  }
  merged.insert(merged.end(), added.begin(), added.end());
  return merged;
}

// posix_spawn instead of fork: the server is multi-threaded, and the child
// must not run any of the parent's code between fork and exec.
pid_t spawn(const std::vector<std::string>& command,
            const std::filesystem::path& directory,
            const std::vector<std::string>& environment, int output_fd,
            int* error) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // File actions run in the order added: the copies onto 1 and 2 must be made before the close
  // below takes output_fd away.
  posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDERR_FILENO);
  // Nothing else of the server (its sockets, other jobs' pipes) is inherited.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());

  SpawnAttributes attributes;
  // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the build.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);  // the server ignores it
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP |
                                                 POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child leader of a new group whose id is its pid, which the kill(-pid) in
  // run_build relies on.
  posix_spawnattr_setpgroup(attributes.get(), 0);
  posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  posix_spawnattr_setsigdefault(attributes.get(), &default_signals);

  // The pointers borrow from `command` and `environment`, which outlive the call; `command` needs
  // at least one word, as argv[0] is the program.
  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  *error = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(),
                        argv.data(), envp.data());
  return *error == 0 ? pid : -1;
}

// Reads what is in the pipe now; false at end of file.
bool drain(int fd, const std::function<void(std::string_view)>& output) {
  char buffer[64 * 1024];
  // Relies on a non-blocking descriptor: otherwise the read after the last chunk would wait for
  // more output and hold up the deadline check.
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      output(std::string_view(buffer, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means empty but still open; end of file and any other read error both return false.
    return got < 0 && errno == EAGAIN;
  }
}

// True once the child has exited; it stays a zombie, so its pid (and with it
// the process group id) cannot be reused before the group is killed.
bool has_exited(pid_t pid) {
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when nothing has exited, so only si_pid tells the two
  // cases apart.
  info.si_pid = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) fatal_stop_errno(UNEXPECTED_FAILURE, errno);
  }
  return info.si_pid == pid;
}

// Collects the wait status, blocking until the child is gone, and gives up its pid.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fatal_stop_errno(UNEXPECTED_FAILURE, errno);
  }
  return status;
}

}  // namespace

BuildResult run_build(const std::vector<std::string>& command,
                      const std::filesystem::path& directory,
                      std::chrono::milliseconds time_limit,
                      const std::atomic<bool>& stop,
                      const std::function<void(std::string_view)>& output,
                      const std::vector<std::string>& environment) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {BuildEnd::kNotStarted,
            "cannot make a pipe: " + describe_os_error(errno)};
  Descriptor read_end(fds[0]);
  Descriptor write_end(fds[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

  int error = 0;
  const pid_t pid = spawn(command, directory, merge_environment(environment),
                          write_end.get(), &error);
  // While the server held a write end itself, the pipe would never reach end of file.
  write_end.reset();
  if (pid < 0)
    return {BuildEnd::kNotStarted, "cannot start " + command.front() + ": " +
                                       describe_os_error(error)};

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool open = true;
  // kSucceeded here means that nothing forced an end, and the wait status decides the result.
  BuildEnd forced = BuildEnd::kSucceeded;
  for (;;) {
    // A command may close its output and run on; polling the finished pipe would return at once
    // and spin, so the loop sleeps instead.
    if (open) {
      pollfd wait_for = {read_end.get(), POLLIN, 0};
      if (::poll(&wait_for, 1, POLL_INTERVAL_MS) > 0)
        open = drain(read_end.get(), output);
    } else {
      ::usleep(POLL_INTERVAL_MS * 1000);
    }
    // Checked before the stop flag and deadline, so a build that has already exited keeps its own
    // result.
    if (has_exited(pid)) break;
    if (stop) forced = BuildEnd::kStopped;
    if (std::chrono::steady_clock::now() >= deadline)
      forced = BuildEnd::kTimedOut;
    if (forced != BuildEnd::kSucceeded) break;
  }
  // Also ends what the build left behind in its group (a server started by a
  // build script, say), so nothing outlives the job.
  ::kill(-pid, SIGKILL);
  const int status = reap(pid);
  // Fetches what was written between the last drain and the kill.
  if (open) drain(read_end.get(), output);

  // Whole seconds are shortened: 2000 ms reads "2 s", 1500 ms stays "1500 ms".
  if (forced == BuildEnd::kTimedOut) {
    const auto ms = time_limit.count();
    return {forced, "stopped: wall-clock limit of " +
                        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                        : std::to_string(ms) + " ms") +
                        " reached"};
  }
  if (forced == BuildEnd::kStopped)
    return {forced, "stopped: the job was abandoned or the server shut down"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return {BuildEnd::kSucceeded, "exit status 0"};
  return {BuildEnd::kFailed, describe_status(status)};
}

}  // namespace brax::server
