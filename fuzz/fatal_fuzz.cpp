// The fuzz build's replacement of src/common/fatal.cpp: same declarations,
// but a stop unwinds to the fuzz target instead of ending the process.
#include "fatal_fuzz.h"

#include <cstring>
#include <string>

#include "common/fatal.h"

namespace brax {
namespace {

std::string_view program_name = "brax_client";

}  // namespace

void set_program_name(std::string_view name) { program_name = name; }

void fatal_stop(std::string_view message) {
  std::string report(program_name);
  report += ": ";
  report += message;
  throw brax_fuzz::FatalStop{std::move(report)};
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
