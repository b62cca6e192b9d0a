#include "common/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::string_view program_name = "brax_client";

}  // namespace

void set_program_name(std::string_view name) { program_name = name; }

void fatal_stop(std::string_view message) {
  std::string report(program_name);
  report += ": ";
  report += message;
  report += '\n';
  write_report(report);
  std::abort();
}

void fatal_stop(std::string_view message, std::string_view cause) {
  std::string full(message);
  full += ": ";
  full += cause;
  fatal_stop(full);
}

void fatal_stop_errno(std::string_view message, int error_number) {
  fatal_stop(message, describe_os_error(error_number));
}

std::string describe_os_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " +
         std::to_string(error_number) + ")";
}

}  // namespace brax
