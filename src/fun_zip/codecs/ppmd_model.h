// The PPMd var.I (revision 1) context model as ZIP's method 98 uses it: a
// tree of contexts up to the chosen order, each with its symbols and their
// frequencies, secondary escape estimation (SEE) for escapes out of
// contexts with several symbols and adaptive probabilities for contexts
// with one symbol. The decoder asks it for probabilities and reports each
// symbol found; the model then updates itself exactly as the encoder's did.
#pragma once

#include <cstdint>

#include "fun_zip/codecs/ppmd_memory.h"

namespace brax::ppmd {

inline constexpr unsigned kMaxOrder = 64;
inline constexpr unsigned kMaxFreq = 124;
inline constexpr unsigned kInterval = 1 << 7;
inline constexpr unsigned kBinScale = 1 << 14;
inline constexpr unsigned kPeriodBits = 7;

// Flags of a context: its symbols were rescaled, one of its symbols is
// 0x40 or above, the symbol that led to it was.
inline constexpr std::uint8_t kRescaled = 0x04;
inline constexpr std::uint8_t kHighSymbol = 0x08;
inline constexpr std::uint8_t kHighPrevious = 0x10;

inline std::uint8_t high_flag(std::uint8_t symbol) {
  return symbol >= 0x40 ? kHighSymbol : 0;
}

// What to do once the memory is full.
enum class RestoreMethod : unsigned { kRestart = 0, kCutOff = 1 };

// An adaptive escape estimate: `summ` holds the mean scaled by 2^shift.
struct See {
  std::uint16_t summ;
  std::uint8_t shift;
  std::uint8_t count;

  unsigned take_mean() {
    const unsigned mean = summ >> shift;
    summ = static_cast<std::uint16_t>(summ - mean);
    return mean + (mean == 0);
  }
  // An escape was coded under this estimate, out of `total` in all.
  void add_escape(std::uint32_t total) {
    summ = static_cast<std::uint16_t>(summ + total);
  }
  void update() {
    if (shift < kPeriodBits && --count == 0) {
      summ = static_cast<std::uint16_t>(summ << 1);
      count = static_cast<std::uint8_t>(3 << shift++);
    }
  }
};

class Model {
 public:
  Model();

  // Takes `memory_size` bytes in one block and starts an empty model;
  // false when the memory cannot be had.
  bool start(unsigned max_order, std::uint32_t memory_size,
             RestoreMethod restore_method);

  // The context the next symbol is decoded in.
  Context* min_context() const { return min_context_; }

  // The first symbol of min_context() was not the one: a later symbol or an
  // escape follows.
  void missed_first() { prev_success_ = 0; }

  // Escapes from min_context() to the nearest shorter context that holds
  // more than `masked_num_stats` + 1 symbols and makes it min_context();
  // false when the escape leaves the root context, which ends the stream.
  bool escape_to_suffix(unsigned masked_num_stats) {
    Context* c = min_context_;
    do {
      ++order_fall_;
      if (c->suffix == 0) return false;
      c = suffix(c);
    } while (c->num_stats == masked_num_stats);
    min_context_ = c;
    return true;
  }

  Context* context(std::uint32_t ref) const { return memory_.at<Context>(ref); }
  State* stats(const Context* c) const { return memory_.at<State>(c->stats()); }
  Context* suffix(const Context* c) const { return context(c->suffix); }

  // The probability of the only symbol of min_context() (a one-symbol
  // context), scaled to kBinScale.
  std::uint16_t& binary_probability() {
    const Context* c = min_context_;
    return binary_summ_[quantize_[c->one.freq - 1]]
                       [suffix_index_[suffix(c)->num_stats] + prev_success_ +
                        c->flags + ((run_length_ >> 26) & 0x20)];
  }
  // The SEE context for an escape from min_context() after escaping from a
  // context with `masked_num_stats` + 1 symbols; sets `escape_freq`.
  See* escape_see(unsigned masked_num_stats, std::uint32_t& escape_freq);

  // The decoder found state `s`: the first symbol of min_context(), a later
  // one, one after escapes, or the only one. Each updates the model and
  // moves min_context() to the next context.
  void found_first(State* s) {
    Context* c = min_context_;
    found_state_ = s;
    prev_success_ = 2 * s->freq >= c->summ_freq();
    run_length_ += static_cast<std::int32_t>(prev_success_);
    c->set_summ_freq(c->summ_freq() + 4);
    s->freq = static_cast<std::uint8_t>(s->freq + 4);
    if (s->freq > kMaxFreq) rescale();
    next_context();
  }
  void found_later(State* s) {
    Context* c = min_context_;
    s->freq = static_cast<std::uint8_t>(s->freq + 4);
    c->set_summ_freq(c->summ_freq() + 4);
    found_state_ = s;
    if (s[0].freq > s[-1].freq) {
      const State t = s[0];
      s[0] = s[-1];
      s[-1] = t;
      found_state_ = --s;
      if (s->freq > kMaxFreq) rescale();
    }
    next_context();
  }
  void found_after_escape(State* s);
  void found_only() {
    State* s = &min_context_->one;
    found_state_ = s;
    s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 196));
    prev_success_ = 1;
    ++run_length_;
    next_context();
  }
  void escaped_only(unsigned probability) {
    init_esc_ = kExpEscape[probability >> 10];
    prev_success_ = 0;
  }

 private:
  Context* min_context_ = nullptr;
  Context* max_context_ = nullptr;
  State* found_state_ = nullptr;
  std::uint32_t order_fall_ = 0;
  unsigned prev_success_ = 0;
  std::int32_t run_length_ = 0;

  static constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4,
                                                  4,  3,  3, 3, 2, 2, 2, 2};

  void next_context() {
    const std::uint32_t successor = found_state_->successor();
    if (order_fall_ == 0 && successor >= memory_.units_start) {
      min_context_ = max_context_ = context(successor);
    } else {
      update_model();
      min_context_ = max_context_;
    }
  }
  void update_model();
  bool add_symbol(Context* c, std::uint8_t symbol, unsigned freq,
                  std::uint32_t successor, unsigned s0, unsigned ns);
  Context* create_successors(bool skip, State* s1, Context* c);
  Context* reduce_order(State* s1, Context* c);
  void rescale();
  // When memory runs out: restart or cut the tree back (ppmd_restore.cpp).
  void restart_model();
  void restore_model(Context* c1);
  std::uint32_t cut_off(Context* c, unsigned order);
  void refresh(Context* c, unsigned old_units, unsigned scale);

  Memory memory_;
  unsigned max_order_ = 0;
  RestoreMethod restore_method_ = RestoreMethod::kRestart;
  unsigned init_esc_ = 0;
  std::int32_t init_rl_ = 0;
  See see_[24][32];
  See dummy_see_;
  std::uint16_t binary_summ_[25][64];
  std::uint8_t suffix_index_[256];  // by the suffix's num_stats
  std::uint8_t quantize_[260];      // frequency or count classes
};

}  // namespace brax::ppmd
