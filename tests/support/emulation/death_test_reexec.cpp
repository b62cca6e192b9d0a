// Built into the test binaries of emulated cross builds only. Death tests in
// the "threadsafe" style start the child by re-executing the test binary, and
// the kernel cannot exec an armhf program without binfmt_misc, nor does
// qemu-user follow execve into the emulator: so the child is started as
// `<emulator> <test binary> <arguments>` instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ReexecThroughEmulator : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> argv = ::testing::internal::GetArgvs();
    argv.insert(argv.begin(), BRAX_EMULATOR);
    ::testing::internal::SetInjectableArgvs(argv);
  }
};

[[maybe_unused]] ::testing::Environment* const kReexecThroughEmulator =
    ::testing::AddGlobalTestEnvironment(new ReexecThroughEmulator);

}  // namespace
