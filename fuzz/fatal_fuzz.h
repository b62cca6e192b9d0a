// Fuzz builds only: the fatal stop throws FatalStop instead of aborting, and
// each target catches it at its entry point. The code between the stop and
// the target releases everything through destructors, so nothing leaks.
#pragma once

#include <string>

namespace brax_fuzz {

// Not derived from std::exception, so no handler in the program that catches
// library exceptions can swallow it.
struct FatalStop {
  std::string report;  // "brax_client: <message>[: <cause>]"
};

}  // namespace brax_fuzz
