#include "common/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/platform.h"

namespace brax {
namespace {

// Whether the mapping holding `address` carries the huge page advice: the
// "hg" flag in its VmFlags line of /proc/self/smaps.
bool advised(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

// Only the whole huge pages inside the buffer are advised, and nothing of a
// buffer too small to hold two.
TEST(PreferHugePages, AdvisesOnlyTheWholeHugePagesInside) {
  // qemu-user keeps the advice to itself, and /proc/self/smaps lists the
  // emulator's own mappings, not the guest's addresses.
  BRAX_SKIP_UNDER_EMULATION("the kernel's record of the advice is not visible");
  // Without transparent huge pages in the kernel the advice is refused.
  const bool kernel_has_them =
      ::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
  struct Case {
    const char* name;
    std::size_t offset;  // of the buffer from a huge page boundary
    std::size_t size;
    bool first_advised;   // the huge page at the boundary
    bool second_advised;  // the one after it
    bool third_advised;
  };
  const Case kCases[] = {
      {"unaligned ends", 4096, 2 * kHugePageSize + 4096, false, true, false},
      {"aligned ends", 0, 2 * kHugePageSize, true, true, false},
      {"too small", 0, 2 * kHugePageSize - 1, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t length = 6 * kHugePageSize;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const auto boundary =
        (reinterpret_cast<std::uintptr_t>(mapping) + kHugePageSize - 1) &
        ~(kHugePageSize - 1);
    prefer_huge_pages(reinterpret_cast<void*>(boundary + c.offset), c.size);
    EXPECT_EQ(advised(boundary), kernel_has_them && c.first_advised);
    EXPECT_EQ(advised(boundary + kHugePageSize),
              kernel_has_them && c.second_advised);
    EXPECT_EQ(advised(boundary + 2 * kHugePageSize),
              kernel_has_them && c.third_advised);
    ::munmap(mapping, length);
  }
}

}  // namespace
}  // namespace brax
