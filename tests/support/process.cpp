#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "common/search_path.h"

extern char** environ;

namespace brax::testing {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Puts a raw pseudo-terminal in the pipe's place: the program writes to the
// terminal side, we read from the controlling side. Once every copy of the
// terminal side is closed, reads give what is left, then fail (EIO), which
// ends the pump like the end of a pipe.
// A window `columns` wide (0: the size is left unset, as a terminal that
// reports none).
void replace_with_terminal(Pipe& pipe, unsigned short columns) {
  int controller = -1, terminal = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::openpty(&controller, &terminal, nullptr, nullptr,
                columns > 0 ? &size : nullptr) != 0)
    throw std::runtime_error("openpty failed");
  termios mode{};
  if (::tcgetattr(terminal, &mode) != 0)
    throw std::runtime_error("tcgetattr failed");
  ::cfmakeraw(&mode);
  if (::tcsetattr(terminal, TCSANOW, &mode) != 0)
    throw std::runtime_error("tcsetattr failed");
  ::fcntl(controller, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  close_fd(pipe.read_end);
  close_fd(pipe.write_end);
  pipe.read_end = controller;
  pipe.write_end = terminal;
}

// Everything the child needs, made before fork: tests fork from processes
// with other threads running (servers, std::async), where the child may only
// make async-signal-safe calls, so no allocation, setenv or PATH search.
struct ExecPlan {
  std::string program;  // resolved path
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::vector<char*> argv_pointers;
  std::vector<char*> environment_pointers;

  // Called once the plan is in its final place: short strings keep their
  // characters inside the string object, so pointers must not outlive a move.
  void point_into_strings() {
    for (auto& arg : argv) argv_pointers.push_back(arg.data());
    argv_pointers.push_back(nullptr);
    for (auto& entry : environment)
      environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);
  }
};

// The program to exec: found on PATH (/usr/bin:/bin when unset), or the name
// itself, for execve to refuse.
std::string resolve_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string found = search_path(name, path ? path : "/usr/bin:/bin");
  return found.empty() ? name : found;
}

ExecPlan plan_exec(const std::vector<std::string>& argv,
                   const ProcessOptions& options) {
  ExecPlan plan;
  plan.program = resolve_program(argv.at(0));
  plan.argv = argv;
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos)
      environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment)
    environment[name] = value;
  for (const auto& name : options.unset_environment) environment.erase(name);
  for (const auto& [name, value] : environment)
    plan.environment.push_back(name + "=" + value);
  return plan;
}

[[noreturn]] void exec_child(const ExecPlan& plan,
                             const ProcessOptions& options,
                             const char* working_directory, Pipe& in, Pipe& out,
                             Pipe& err) {
  ::dup2(in.read_end, STDIN_FILENO);
  ::dup2(err.write_end, STDERR_FILENO);
  if (options.stdout_mode == StdoutMode::kClosed) {
    ::close(STDOUT_FILENO);
  } else {
    ::dup2(out.write_end, STDOUT_FILENO);
  }
  if (::chdir(working_directory) != 0) ::_exit(126);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(plan.program.c_str(), plan.argv_pointers.data(),
           plan.environment_pointers.data());
  ::_exit(127);
}

// Feeds standard input and drains both output pipes until they close.
void pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input,
          ProcessResult& result) {
  std::size_t input_written = 0;
  if (input.empty()) close_fd(in.write_end);
  while (out.read_end >= 0 || err.read_end >= 0) {
    pollfd fds[3] = {{out.read_end, POLLIN, 0},
                     {err.read_end, POLLIN, 0},
                     {in.write_end, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? out.read_end : err.read_end;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err)
            .append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::write(in.write_end, input.data() + input_written,
                          input.size() - input_written);
      if (n > 0) input_written += static_cast<std::size_t>(n);
      if (n < 0 || input_written == input.size()) close_fd(in.write_end);
    }
  }
  close_fd(in.write_end);
}

}  // namespace

namespace {

constexpr std::string_view kPeakMark = "\npeak_memory_kib=";

// Forks and runs its arguments, then adds the child's peak memory to
// standard error and ends as the child ended.
constexpr const char* kPeakReporter = R"PY(
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
os.write(2, b'\npeak_memory_kib=%d\n' % usage.ru_maxrss)
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.WEXITSTATUS(status))
)PY";

ProcessResult run_measured(const std::vector<std::string>& argv,
                           const ProcessOptions& options) {
  std::vector<std::string> wrapped = {"python3", "-c", kPeakReporter};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  ProcessOptions plain = options;
  plain.measure_peak_memory = false;
  ProcessResult result = run_process(wrapped, plain);
  // Only the reporter's own line is taken out: what the program wrote may
  // arrive after it (through a filter that outlives the program, as under
  // the emulator's wrapper) and stays.
  std::size_t mark = result.err.rfind(kPeakMark);
  if (mark != std::string::npos) {
    result.peak_memory_kib =
        std::stol(result.err.substr(mark + kPeakMark.size()));
    std::size_t line_end = result.err.find('\n', mark + kPeakMark.size());
    result.err.erase(mark, line_end == std::string::npos ? std::string::npos
                                                         : line_end + 1 - mark);
  }
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  if (options.measure_peak_memory) return run_measured(argv, options);
  ExecPlan plan = plan_exec(argv, options);
  plan.point_into_strings();
  const std::string working_directory = options.working_directory.string();
  Pipe in, out, err;
  if (options.stderr_mode == StderrMode::kTerminal)
    replace_with_terminal(err, options.terminal_columns);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0)
    exec_child(plan, options, working_directory.c_str(), in, out, err);
  close_fd(in.read_end);
  close_fd(out.write_end);
  close_fd(err.write_end);
  // With the reader gone before the child writes, its first write meets EPIPE.
  if (options.stdout_mode != StdoutMode::kCapture) close_fd(out.read_end);
  ProcessResult result;
  pump(in, out, err, options.input, result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  if (result.exited) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal_number = WTERMSIG(status);
  return result;
}

std::filesystem::path client_path() { return BRAX_CLIENT_PATH; }

ProcessResult run_client(const ProcessOptions& options) {
  return run_process({client_path().string()}, options);
}

bool have_program(const std::string& program) {
  return run_process({"sh", "-c", "command -v " + program}).exit_status == 0;
}

}  // namespace brax::testing
