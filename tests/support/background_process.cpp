/*
 * Starts a child process with its stdout and stderr joined in one pipe, and lets the caller wait
 * for text in that output. The pipe is read only inside wait_for_line, which gathers what it reads
 * in a buffer that later calls search again from the start. Ending the child by either route also
 * reaps it.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace brax::testing {

BackgroundProcess::BackgroundProcess(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& environment) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed (the test may run threads).
  std::vector<std::string> variables;
  // An inherited variable is dropped when the caller sets the same name: with PATH in
  // `environment`, only the caller's PATH reaches the child.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable = *entry;
    std::string name = variable.substr(0, variable.find('='));
    if (environment.count(name) == 0) variables.push_back(variable);
  }
  for (const auto& [name, value] : environment)
    variables.push_back(name + "=" + value);
  // These pointers refer into `variables`, which must not change from here to exec.
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec closes the original descriptors at exec, while the dup2 copies stay open. The
  // parent closes its write end so that read can report end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(pipe_fds[1]);
  output_fd_ = pipe_fds[0];
}

namespace {

void end_process(pid_t pid, int signal_number) {
  ::kill(pid, signal_number);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) end_process(pid_, SIGTERM);
  ::close(output_fd_);
}

void BackgroundProcess::kill_now() {
  if (pid_ > 0) end_process(pid_, SIGKILL);
  // Keeps the destructor from signalling a reaped pid, which the system may have reused.
  pid_ = -1;
}

std::string BackgroundProcess::wait_for_line(std::string_view text,
                                             int seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::size_t found = output_.find(text);
    if (found != std::string::npos) {
      std::size_t end = output_.find('\n', found);
      if (end != std::string::npos) {
        std::size_t start = output_.rfind('\n', found);
        start = start == std::string::npos ? 0 : start + 1;
        return output_.substr(start, end - start);
      }
    }
    // Recomputed each round, so trickling output cannot stretch the deadline. A match whose
    // newline has not arrived yet also keeps reading.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd entry{output_fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char buffer[4096];
    ssize_t received = ::read(output_fd_, buffer, sizeof buffer);
    if (received <= 0) return "";
    output_.append(buffer, static_cast<std::size_t>(received));
  }
}

}  // namespace brax::testing
