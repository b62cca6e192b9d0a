// brax_client.exe: builds the Cargo project in the working directory on the
// remote build server. It takes no arguments but --help and --version.
#include <csignal>

#include "client/command_line.h"
#include "client/workflow.h"
#include "common/console.h"
#include "common/out_of_memory.h"

int main(int argc, char** argv) {
  // Writing into a closed pipe must fail with EPIPE (a reported fatal stop),
  // not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  brax::install_out_of_memory_report();
  if (const brax::CommandLine command_line =
          brax::read_command_line(argc, argv);
      command_line != brax::CommandLine::kRun) {
    brax::console_flush();
    return brax::command_line_status(command_line);
  }
  brax::RunEnd end = brax::run_workflow();
  brax::console_flush();
  return brax::exit_status(end);
}
