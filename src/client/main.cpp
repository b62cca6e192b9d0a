// brax_client.exe: builds the Cargo project in the working directory on the
// remote build server. Arguments are ignored.
#include <csignal>

#include "client/workflow.h"
#include "common/console.h"
#include "common/out_of_memory.h"

int main() {
  // Writing into a closed pipe must fail with EPIPE (a reported fatal stop),
  // not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  brax::install_out_of_memory_report();
  brax::RunEnd end = brax::run_workflow();
  brax::console_flush();
  return brax::exit_status(end);
}
