#include "common/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/terminal_text.h"
#include "common/transfer_progress.h"

namespace brax {
namespace {

// Written with write(2) and no buffering: standard output's pending text is
// deliberately left unflushed, and the report must not depend on stdio state.
void write_report(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void fatal_stop(std::string_view message) {
  std::string report(program_name());
  report += ": ";
  // Messages may quote the server's bytes; they must not reach a terminal raw.
  report += terminal_safe(message);
  report += '\n';
  // A stop in the middle of a transfer must not leave the report trailing
  // the progress line.
  erase_progress_line();
  write_report(report);
  if (const int status = fatal_exit_status(); status != 0) std::_Exit(status);
  std::abort();
}

}  // namespace brax
