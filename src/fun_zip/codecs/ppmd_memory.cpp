#include "fun_zip/codecs/ppmd_memory.h"

#include <sys/mman.h>

namespace brax::ppmd {
namespace {

constexpr std::uint32_t kFreeStamp = 0xFFFFFFFF;
constexpr unsigned kStamp = 0;
constexpr unsigned kNext = 4;
constexpr unsigned kUnits = 8;

}  // namespace

Memory::Memory() {
  // Block sizes: 1, 2, 3, 4, then steps of 2 up to 12, of 3 up to 24 and of
  // 4 up to 128 units.
  unsigned units = 0;
  for (unsigned index = 0; index < kNumIndexes; ++index) {
    const unsigned step = index < 4 ? 1 : index < 8 ? 2 : index < 12 ? 3 : 4;
    units += step;
    index_to_units_[index] = static_cast<std::uint8_t>(units);
  }
  unsigned index = 0;
  for (unsigned k = 0; k < 128; ++k) {
    if (index_to_units_[index] < k + 1) ++index;
    units_to_index_[k] = static_cast<std::uint8_t>(index);
  }
}

bool Memory::reserve(std::uint32_t size) {
  // Fresh zeroed pages straight from the system, touched only as the model
  // grows. The model jumps around all of it, so huge pages (where the
  // system offers them) spare many TLB misses. One spare unit past the end
  // keeps the last block's neighbour readable.
  const std::size_t length = std::size_t{kTextStart} + size + kUnitSize;
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(block, length, MADV_HUGEPAGE);
#endif
  base_ = std::unique_ptr<std::uint8_t[], Unmap>(
      static_cast<std::uint8_t*>(block), Unmap{length});
  size_ = size;
  return true;
}

void Memory::Unmap::operator()(std::uint8_t* p) const { munmap(p, length); }

void Memory::reset() {
  std::memset(free_list_, 0, sizeof(free_list_));
  std::memset(free_count_, 0, sizeof(free_count_));
  text = kTextStart;
  hi_unit_ = text + size_;
  lo_unit_ = units_start = hi_unit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
  glue_count = 0;
}

void Memory::insert_node(std::uint32_t ref, unsigned index) {
  set_node_field(ref, kStamp, kFreeStamp);
  set_node_field(ref, kNext, free_list_[index]);
  set_node_field(ref, kUnits, index_to_units_[index]);
  free_list_[index] = ref;
  ++free_count_[index];
}

std::uint32_t Memory::remove_node(unsigned index) {
  const std::uint32_t ref = free_list_[index];
  free_list_[index] = node_field(ref, kNext);
  --free_count_[index];
  return ref;
}

void Memory::split_block(std::uint32_t ref, unsigned old_index,
                         unsigned new_index) {
  const unsigned rest = index_to_units_[old_index] - index_to_units_[new_index];
  ref += index_to_units_[new_index] * kUnitSize;
  unsigned index = units_to_index(rest);
  if (index_to_units_[index] != rest) {
    const unsigned units = index_to_units_[--index];
    insert_node(ref + units * kUnitSize, rest - units - 1);
  }
  insert_node(ref, index);
}

void Memory::glue_free_blocks() {
  glue_count = 1 << 13;
  std::memset(free_count_, 0, sizeof(free_count_));
  // A zero stamp at the gap stops the merging there; the top unit always
  // holds the root context, so nothing runs past the end.
  if (lo_unit_ != hi_unit_) set_node_field(lo_unit_, kStamp, 0);

  // Chain every free block, list by list, merging each with the free blocks
  // that follow it in memory (those are left with 0 units).
  std::uint32_t head = 0;
  std::uint32_t last = 0;  // last block chained; 0 while the chain is empty
  for (unsigned index = 0; index < kNumIndexes; ++index) {
    std::uint32_t next = free_list_[index];
    free_list_[index] = 0;
    while (next != 0) {
      const std::uint32_t node = next;
      next = node_field(node, kNext);
      std::uint32_t units = node_field(node, kUnits);
      if (units == 0) continue;
      if (last == 0) {
        head = node;
      } else {
        set_node_field(last, kNext, node);
      }
      last = node;
      for (;;) {
        const std::uint32_t after = node + units * kUnitSize;
        if (node_field(after, kStamp) != kFreeStamp) break;
        units += node_field(after, kUnits);
        set_node_field(after, kUnits, 0);
      }
      set_node_field(node, kUnits, units);
    }
  }
  if (last != 0) set_node_field(last, kNext, 0);

  // Cut the merged blocks back into the block sizes of the free lists.
  for (std::uint32_t node = head; node != 0;) {
    std::uint32_t ref = node;
    node = node_field(ref, kNext);
    unsigned units = node_field(ref, kUnits);
    if (units == 0) continue;
    for (; units > 128; units -= 128, ref += 128 * kUnitSize) {
      insert_node(ref, kNumIndexes - 1);
    }
    unsigned index = units_to_index(units);
    if (index_to_units_[index] != units) {
      const unsigned head_units = index_to_units_[--index];
      insert_node(ref + head_units * kUnitSize, units - head_units - 1);
    }
    insert_node(ref, index);
  }
}

std::uint32_t Memory::alloc_units_rare(unsigned index) {
  if (glue_count == 0) {
    glue_free_blocks();
    if (free_list_[index] != 0) return remove_node(index);
  }
  unsigned larger = index;
  do {
    if (++larger == kNumIndexes) {
      // No free block is big enough: take the units from the text area.
      const std::uint32_t bytes = index_to_units_[index] * kUnitSize;
      --glue_count;
      if (units_start - text > bytes) return units_start -= bytes;
      return 0;
    }
  } while (free_list_[larger] == 0);
  const std::uint32_t ref = remove_node(larger);
  split_block(ref, larger, index);
  return ref;
}

std::uint32_t Memory::shrink_units(std::uint32_t ref, unsigned old_units,
                                   unsigned new_units) {
  const unsigned old_index = units_to_index(old_units);
  const unsigned new_index = units_to_index(new_units);
  if (old_index == new_index) return ref;
  if (free_list_[new_index] != 0) {
    const std::uint32_t moved = remove_node(new_index);
    std::memcpy(base() + moved, base() + ref, new_units * kUnitSize);
    insert_node(ref, old_index);
    return moved;
  }
  split_block(ref, old_index, new_index);
  return ref;
}

void Memory::special_free_unit(std::uint32_t ref) {
  if (ref != units_start) {
    insert_node(ref, 0);
  } else {
    units_start += kUnitSize;
  }
}

std::uint32_t Memory::move_units_up(std::uint32_t ref, unsigned units) {
  const unsigned index = units_to_index(units);
  if (ref - units_start > (1u << 14) || ref > free_list_[index]) return ref;
  const std::uint32_t moved = remove_node(index);
  std::memcpy(base() + moved, base() + ref, units * kUnitSize);
  if (ref != units_start) {
    insert_node(ref, index);
  } else {
    units_start += index_to_units_[index] * kUnitSize;
  }
  return moved;
}

void Memory::expand_text_area() {
  std::uint32_t count[kNumIndexes] = {};
  if (lo_unit_ != hi_unit_) set_node_field(lo_unit_, kStamp, 0);
  std::uint32_t node = units_start;
  while (node_field(node, kStamp) == kFreeStamp) {
    const std::uint32_t units = node_field(node, kUnits);
    set_node_field(node, kStamp, 0);
    ++count[units_to_index(units)];
    node += units * kUnitSize;
  }
  units_start = node;

  // Unlink the blocks just handed over (their stamps are now 0).
  for (unsigned index = 0; index < kNumIndexes; ++index) {
    std::uint32_t previous = 0;  // 0: the list head itself
    while (count[index] != 0) {
      std::uint32_t current =
          previous == 0 ? free_list_[index] : node_field(previous, kNext);
      while (node_field(current, kStamp) == 0) {
        current = node_field(current, kNext);
        if (previous == 0) {
          free_list_[index] = current;
        } else {
          set_node_field(previous, kNext, current);
        }
        --free_count_[index];
        if (--count[index] == 0) break;
      }
      previous = current;
    }
  }
}

std::uint32_t Memory::used_memory() const {
  std::uint32_t free_units = 0;
  for (unsigned index = 0; index < kNumIndexes; ++index) {
    free_units += free_count_[index] * index_to_units_[index];
  }
  return size_ - (hi_unit_ - lo_unit_) - (units_start - text) -
         free_units * kUnitSize;
}

}  // namespace brax::ppmd
