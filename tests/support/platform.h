// Where the tests run: natively, or cross-built and started through an
// emulator (qemu-user), where code runs several times slower and the kernel
// is seen only through the emulator. Tests that need the native kernel are
// left to native runs, with a visible skip.
#pragma once

#include <gtest/gtest.h>

namespace brax::testing {

// True when this test binary was cross-built and runs under an emulator.
constexpr bool running_under_emulation() {
#ifdef BRAX_CROSS_EMULATED
  return true;
#else
  return false;
#endif
}

}  // namespace brax::testing

// Ends the current test as skipped when it runs emulated, naming the reason.
#define BRAX_SKIP_UNDER_EMULATION(reason)           \
  do {                                              \
    if (::brax::testing::running_under_emulation()) \
      GTEST_SKIP() << "native only: " << (reason);  \
  } while (false)
