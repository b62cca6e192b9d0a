#include "common/out_of_memory.h"

#include <gtest/gtest.h>

#include <new>

namespace brax {
namespace {

// The handler is called as operator new calls it when memory is exhausted
// (a sanitizer build reports a real exhaustion itself, before any handler).
void exhaust_memory_while(const char* activity) {
  install_out_of_memory_report();
  Activity outer("doing something else");
  Activity inner(activity);
  std::get_new_handler()();
}

TEST(OutOfMemoryDeathTest, ReportsTheActivity) {
  EXPECT_DEATH(exhaust_memory_while("reading the reply"),
               "brax_client: Out of memory while reading the reply\n");
}

TEST(OutOfMemoryDeathTest, ReportsWithoutAnActivity) {
  EXPECT_DEATH(
      {
        install_out_of_memory_report();
        std::get_new_handler()();
      },
      "brax_client: Out of memory\n");
}

}  // namespace
}  // namespace brax
