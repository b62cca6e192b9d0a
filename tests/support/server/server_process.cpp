/*
 * Starts brax_server as a child process and takes its port from the line it prints when it
 * listens. That line is kept, so port_for can search it later without reading more output.
 */
#include "support/server/server_process.h"

#include <gtest/gtest.h>

#include <regex>

namespace brax::server::testing {

ServerProcess::ServerProcess(const std::filesystem::path& state,
                             const std::vector<std::string>& options,
                             bool log_requests,
                             const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  // The launcher's words go first because it runs the words that follow; the test's own options go
  // last.
  argv.insert(argv.end(),
              {BRAX_SERVER_PATH, "--port", "0", "--state-dir", state.string()});
  if (!log_requests) argv.push_back("--quiet");
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<brax::testing::BackgroundProcess>(argv);
  const std::string listening = process_->wait_for_line("listening on");
  listening_ = listening;
  std::smatch port;
  if (!std::regex_search(listening, port,
                         std::regex("https://127\\.0\\.0\\.1:([0-9]+) "))) {
    ADD_FAILURE() << "the server did not start:\n" << process_->output();
    return;
  }
  port_ = std::stoi(port[1].str());
  ca_file_ = state / "tls/ca.pem";
}

int ServerProcess::port_for(const std::string& target) const {
  std::smatch port;
  // The closing "[, ]" makes the match cover the whole target, so "a-b" does not match an entry
  // for "a-b-c". The target is read as part of the regular expression.
  const std::regex served("https://127\\.0\\.0\\.1:([0-9]+) for " + target +
                          "[, ]");
  if (!std::regex_search(listening_, port, served)) return 0;
  return std::stoi(port[1].str());
}

}  // namespace brax::server::testing
