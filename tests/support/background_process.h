// A program that runs beside a test (an "openssl s_server" peer, say) until
// the test is done with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brax::testing {

class BackgroundProcess {
 public:
  // Starts argv[0] (searched on PATH) with the extra environment, standard
  // input from /dev/null and standard output and error captured together.
  explicit BackgroundProcess(
      const std::vector<std::string>& argv,
      const std::map<std::string, std::string>& environment = {});
  // Sends SIGTERM and waits for the program, unless it was killed already.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Reads output until a line containing `text` is complete and returns that
  // line; returns "" when the program ends or `seconds` pass first.
  std::string wait_for_line(std::string_view text, int seconds = 30);

  // Kills the program with SIGKILL, giving it no chance to clean up, and
  // waits for it.
  void kill_now();

  // Everything read so far.
  const std::string& output() const { return output_; }

  // Its process id (for /proc), -1 once it was killed.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

}  // namespace brax::testing
