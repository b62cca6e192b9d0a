// The brax_server executable run as a process of its own on a state
// directory, polled with the fixture's HTTPS client: for tests that kill it,
// read its log lines or need it to survive what they do to it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_process.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {

class ServerProcess : public ServiceClient {
 public:
  // Starts brax_server on a free loopback port with `state` as its state
  // directory and `options` added; a test failure when it does not start.
  // Without `log_requests` it runs --quiet: its output is read only while
  // a test waits for a line, and a full pipe would hold the server up.
  // `launcher` words come before the program (another user, a cgroup).
  ServerProcess(const std::filesystem::path& state,
                const std::vector<std::string>& options,
                bool log_requests = false,
                const std::vector<std::string>& launcher = {});

  // The port that serves `target` (a triple, or host) when the server
  // listens on several (--listen); 0 when none does.
  int port_for(const std::string& target) const;
  // Later exchanges go to `port` (one of port_for's).
  void use_port(int port) { port_ = port; }

  // Kills the process with SIGKILL and waits for it.
  void kill_now() { process_->kill_now(); }
  // Its process id, for a look at /proc.
  pid_t pid() const { return process_->pid(); }
  // Reads its output until a line holding `text` is complete (30 s at most)
  // and returns that line; "" when none came.
  std::string wait_for_line(std::string_view text) {
    return process_->wait_for_line(text);
  }
  // Everything it printed so far (its log lines and standard error),
  // waiting a second for more.
  const std::string& output_so_far() {
    process_->wait_for_line("\x01", 1);
    return process_->output();
  }

 private:
  std::unique_ptr<brax::testing::BackgroundProcess> process_;
  std::string listening_;  // the line that says where it listens
};

}  // namespace brax::server::testing
