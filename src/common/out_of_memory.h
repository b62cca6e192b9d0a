// Running out of memory is a fatal stop like any other: a failed allocation
// anywhere ends in the ordinary report, "Out of memory while <activity>",
// never in std::terminate or an uncaught std::bad_alloc.
#pragma once

namespace brax {

// Installs the new-handler that makes the report, and puts aside the small
// reserve it frees so the report itself can be written. Call once at start.
void install_out_of_memory_report();

// Names what the program is doing for the report while it lives; activities
// nest, the innermost is named. `what` must be static text.
class Activity {
 public:
  explicit Activity(const char* what);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  const char* previous_;
};

}  // namespace brax
