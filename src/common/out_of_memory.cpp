#include "common/out_of_memory.h"

#include <new>
#include <string>

#include "common/fatal.h"

namespace brax {
namespace {

// Enough for the report's few strings once everything else is taken.
constexpr std::size_t kReserveSize = 256 * 1024;

char* reserve = nullptr;
const char* current_activity = nullptr;

void report_out_of_memory() {
  delete[] reserve;
  reserve = nullptr;
  // A second failure while the report is made must not come back here.
  std::set_new_handler(nullptr);
  if (current_activity == nullptr) fatal_stop("Out of memory");
  fatal_stop(std::string("Out of memory while ") + current_activity);
}

}  // namespace

void install_out_of_memory_report() {
  if (reserve == nullptr) reserve = new char[kReserveSize];
  std::set_new_handler(report_out_of_memory);
}

Activity::Activity(const char* what) : previous_(current_activity) {
  current_activity = what;
}

Activity::~Activity() { current_activity = previous_; }

}  // namespace brax
