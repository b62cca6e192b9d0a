#include "common/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace brax {

void prefer_huge_pages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < 2 * kHugePageSize) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first =
      (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePageSize - 1);
  if (end <= first) return;
  // A refusal (no transparent huge pages, memory not anonymous) leaves the
  // buffer on ordinary pages, which is only slower.
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace brax
