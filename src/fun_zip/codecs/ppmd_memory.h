// The PPMd model's memory: one block holding the text area (recent input
// bytes, growing up from the bottom) and 12-byte units for contexts and
// symbol lists (taken from the top down, and from a gap in between). The
// encoder's model only stays in step with ours if every allocation lands
// exactly where the encoder's did, so block sizes, free lists and the
// gluing of free blocks follow PPMd var.I to the unit.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace brax::ppmd {

inline constexpr std::uint32_t kUnitSize = 12;
inline constexpr unsigned kNumIndexes = 38;

// A symbol with its frequency and its successor: the reference of the next
// context, or of a position in the text area while no context exists yet.
struct State {
  std::uint8_t symbol;
  std::uint8_t freq;
  std::uint16_t successor_low;
  std::uint16_t successor_high;

  // The two halves form one little-endian word: read and written at once.
  std::uint32_t successor() const {
    std::uint32_t ref;
    std::memcpy(&ref, &successor_low, 4);
    return ref;
  }
  void set_successor(std::uint32_t ref) {
    std::memcpy(&successor_low, &ref, 4);
  }
};

// One unit. A context with a single symbol keeps it in `one`; otherwise the
// same bytes hold the total frequency and the reference of its State list.
// `num_stats` is the number of symbols minus one.
struct Context {
  std::uint8_t num_stats;
  std::uint8_t flags;
  State one;
  std::uint32_t suffix;

  unsigned summ_freq() const {
    std::uint16_t value;
    std::memcpy(&value, &one.symbol, 2);
    return value;
  }
  void set_summ_freq(unsigned value) {
    const auto word = static_cast<std::uint16_t>(value);
    std::memcpy(&one.symbol, &word, 2);
  }
  std::uint32_t stats() const { return one.successor(); }
  void set_stats(std::uint32_t ref) { one.set_successor(ref); }
};
static_assert(sizeof(State) == 6 && sizeof(Context) == kUnitSize);
static_assert(std::endian::native == std::endian::little,
              "the model's byte layout matches the encoder's on x86");

class Memory {
 public:
  Memory();

  // Takes the block for `size` bytes of model memory; false when the system
  // has none to give.
  bool reserve(std::uint32_t size);
  // Forgets everything: empty text area, all units free.
  void reset();

  std::uint32_t size() const { return size_; }
  std::uint8_t* base() const { return base_.get(); }
  template <class T>
  T* at(std::uint32_t ref) const {
    return reinterpret_cast<T*>(base_.get() + ref);
  }
  std::uint32_t ref(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) -
                                      base_.get());
  }
  // Where the text area starts (references below it are never used).
  static constexpr std::uint32_t kTextStart = 4;

  unsigned units_to_index(unsigned units) const {
    return units_to_index_[units - 1];
  }
  unsigned index_to_units(unsigned index) const {
    return index_to_units_[index];
  }

  // Each returns the reference of the units, or 0 when memory has run out.
  std::uint32_t alloc_context() {
    if (hi_unit_ != lo_unit_) return hi_unit_ -= kUnitSize;
    if (free_list_[0] != 0) return remove_node(0);
    return alloc_units_rare(0);
  }
  std::uint32_t alloc_units(unsigned index) {
    if (free_list_[index] != 0) return remove_node(index);
    const std::uint32_t bytes = index_to_units_[index] * kUnitSize;
    if (bytes <= hi_unit_ - lo_unit_) {
      const std::uint32_t ref = lo_unit_;
      lo_unit_ += bytes;
      return ref;
    }
    return alloc_units_rare(index);
  }
  // Moves a list of `old_units` to a block of `new_units` (fewer).
  std::uint32_t shrink_units(std::uint32_t ref, unsigned old_units,
                             unsigned new_units);
  void free_units(std::uint32_t ref, unsigned units) {
    insert_node(ref, units_to_index(units));
  }
  void insert_node(std::uint32_t ref, unsigned index);
  // Frees one unit; at the bottom of the units it goes back to the text area.
  void special_free_unit(std::uint32_t ref);
  // Moves a list of `units` to a free block higher up when one is near the
  // bottom, making room for the text area.
  std::uint32_t move_units_up(std::uint32_t ref, unsigned units);
  // Hands free blocks at the bottom of the units back to the text area.
  void expand_text_area();
  std::uint32_t used_memory() const;

  // Next free byte of the text area; the text may grow up to units_start.
  std::uint32_t text = kTextStart;
  std::uint32_t units_start = 0;
  // Units are only ever split; after this many failed searches for a big
  // enough block, adjacent free blocks are glued together again.
  std::uint32_t glue_count = 0;

 private:
  std::uint32_t remove_node(unsigned index);
  std::uint32_t alloc_units_rare(unsigned index);
  void split_block(std::uint32_t ref, unsigned old_index, unsigned new_index);
  void glue_free_blocks();

  // A free block: stamp 4 | next free block 4 | units 4, read and written
  // bytewise since the same bytes are contexts and states at other times.
  std::uint32_t node_field(std::uint32_t ref, unsigned offset) const {
    std::uint32_t value;
    std::memcpy(&value, base_.get() + ref + offset, 4);
    return value;
  }
  void set_node_field(std::uint32_t ref, unsigned offset, std::uint32_t value) {
    std::memcpy(base_.get() + ref + offset, &value, 4);
  }

  struct Unmap {
    std::size_t length;
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Unmap> base_{nullptr, Unmap{0}};
  std::uint32_t size_ = 0;
  std::uint32_t lo_unit_ = 0;  // the gap between the units: [lo, hi)
  std::uint32_t hi_unit_ = 0;
  std::uint32_t free_list_[kNumIndexes] = {};
  std::uint32_t free_count_[kNumIndexes] = {};
  std::uint8_t index_to_units_[kNumIndexes];
  std::uint8_t units_to_index_[128];
};

}  // namespace brax::ppmd
