// The program's name and the report forms with a cause. They end in the
// one-message fatal_stop of fatal.cpp, the only piece a fuzz build replaces.
#include <cstring>
#include <string>

#include "common/fatal.h"

namespace brax {
namespace {

std::string_view name_in_reports = "brax_client";
int exit_status_of_fatal_stop = 0;

}  // namespace

void set_program_name(std::string_view name) { name_in_reports = name; }

std::string_view program_name() { return name_in_reports; }

void set_fatal_exit_status(int status) { exit_status_of_fatal_stop = status; }

int fatal_exit_status() { return exit_status_of_fatal_stop; }

void fatal_stop(std::string_view message, std::string_view cause) {
  std::string full(message);
  full += ": ";
  full += cause;
  fatal_stop(full);
}

void fatal_stop(std::string_view message, std::string_view cause,
                std::string_view hint) {
  std::string full(message);
  full += ": ";
  full += cause;
  full += "\nhint: ";
  full += hint;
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
