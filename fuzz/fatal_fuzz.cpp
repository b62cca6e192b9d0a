// The fuzz build's replacement of src/common/fatal.cpp: the same one-message
// fatal_stop (the forms with a cause build on it), but a stop unwinds to the
// fuzz target instead of ending the process.
#include "fatal_fuzz.h"

#include <string>

#include "common/fatal.h"

namespace brax {

void fatal_stop(std::string_view message) {
  std::string report(program_name());
  report += ": ";
  report += message;
  throw brax_fuzz::FatalStop{std::move(report)};
}

}  // namespace brax
