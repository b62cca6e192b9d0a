// Large buffers filled once from end to end (the submission body, a reply
// body) are asked to be backed by huge pages: touching fresh memory costs a
// page fault per page, and a 2 MiB page takes one where 4 KiB pages take 512.
#pragma once

#include <cstddef>

namespace brax {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks the kernel to back the whole huge pages inside [data, data + size)
// with transparent huge pages when they are first touched. Only a hint: a
// buffer smaller than two huge pages, a kernel without them or a refused
// request leaves the buffer on ordinary pages, which is only slower.
void prefer_huge_pages(const void* data, std::size_t size);

}  // namespace brax
