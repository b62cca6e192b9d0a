// Starting the model and bringing it back when its memory is full: either
// start afresh, or cut the context tree back and reclaim the text area.
#include <utility>

#include "fun_zip/codecs/ppmd_model.h"

namespace brax::ppmd {
namespace {

constexpr std::uint16_t kInitBinaryEscape[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                                0x64A1, 0x5ABC, 0x6632, 0x6051};

// Deeper contexts with one symbol and no successor are dropped by a cut.
constexpr unsigned kKeepOrder = 9;

}  // namespace

void Model::restart_model() {
  memory_.reset();
  order_fall_ = max_order_;
  init_rl_ = -static_cast<std::int32_t>(max_order_ < 12 ? max_order_ : 12) - 1;
  run_length_ = init_rl_;
  prev_success_ = 0;

  // The root: all 256 symbols with frequency 1, at the top unit.
  const std::uint32_t root_ref = memory_.alloc_context();
  Context* root = context(root_ref);
  root->suffix = 0;
  root->num_stats = 255;
  root->flags = 0;
  root->set_summ_freq(256 + 1);
  const std::uint32_t stats_ref =
      memory_.alloc_units(memory_.units_to_index(256 / 2));
  root->set_stats(stats_ref);
  State* s = stats(root);
  for (unsigned i = 0; i < 256; ++i) {
    s[i].symbol = static_cast<std::uint8_t>(i);
    s[i].freq = 1;
    s[i].set_successor(0);
  }
  min_context_ = max_context_ = root;
  found_state_ = s;

  unsigned i = 0;
  for (unsigned m = 0; m < 25; ++m) {
    while (quantize_[i] == m) ++i;
    for (unsigned k = 0; k < 8; ++k) {
      const auto value = static_cast<std::uint16_t>(
          kBinScale - kInitBinaryEscape[k] / (i + 1));
      for (unsigned r = 0; r < 64; r += 8) binary_summ_[m][k + r] = value;
    }
  }
  // SEE rows follow the classes of symbol counts; each starts from an
  // estimate that grows with the counts in its class.
  i = 0;
  for (unsigned m = 0; m < 24; ++m) {
    while (quantize_[i + 3] == m + 3) ++i;
    for (See& see : see_[m]) {
      see.shift = kPeriodBits - 4;
      see.summ = static_cast<std::uint16_t>((2 * i + 5) << see.shift);
      see.count = 7;
    }
  }
}

void Model::restore_model(Context* c1) {
  memory_.text = Memory::kTextStart;
  // Contexts that already took the new symbol give it back.
  Context* c = max_context_;
  for (; c != c1; c = suffix(c)) {
    if (--c->num_stats == 0) {
      const State* s = stats(c);
      const std::uint32_t stats_ref = c->stats();
      c->flags = (c->flags & kHighPrevious) + high_flag(s->symbol);
      c->one = *s;
      memory_.special_free_unit(stats_ref);
      c->one.freq = static_cast<std::uint8_t>((c->one.freq + 11) >> 3);
    } else {
      refresh(c, (c->num_stats + 3) >> 1, 0);
    }
  }
  for (; c != min_context_; c = suffix(c)) {
    if (c->num_stats == 0) {
      c->one.freq = static_cast<std::uint8_t>(c->one.freq - (c->one.freq >> 1));
    } else {
      c->set_summ_freq(c->summ_freq() + 4);
      if (c->summ_freq() > 128 + 4u * c->num_stats) {
        refresh(c, (c->num_stats + 2) >> 1, 1);
      }
    }
  }

  if (restore_method_ == RestoreMethod::kRestart ||
      memory_.used_memory() < (memory_.size() >> 1)) {
    restart_model();
    return;
  }
  while (max_context_->suffix != 0) max_context_ = suffix(max_context_);
  do {
    cut_off(max_context_, 0);
    memory_.expand_text_area();
  } while (memory_.used_memory() > 3 * (memory_.size() >> 2));
  memory_.glue_count = 0;
  order_fall_ = max_order_;
}

std::uint32_t Model::cut_off(Context* c, unsigned order) {
  if (c->num_stats == 0) {
    State* s = &c->one;
    std::uint32_t successor = s->successor();
    if (successor >= memory_.units_start) {
      successor =
          order < max_order_ ? cut_off(context(successor), order + 1) : 0;
      s->set_successor(successor);
      if (successor != 0 || order <= kKeepOrder) return memory_.ref(c);
    }
    memory_.special_free_unit(memory_.ref(c));
    return 0;
  }

  const unsigned units = (c->num_stats + 2) >> 1;
  c->set_stats(memory_.move_units_up(c->stats(), units));
  State* const stats = this->stats(c);
  // States whose successor is only text go to the end of the list and are
  // dropped; the others have their subtrees cut in turn.
  int last = c->num_stats;
  for (int k = c->num_stats; k >= 0; --k) {
    State* s = stats + k;
    const std::uint32_t successor = s->successor();
    if (successor < memory_.units_start) {
      s->set_successor(0);
      std::swap(*s, stats[last--]);
    } else if (order < max_order_) {
      s->set_successor(cut_off(context(successor), order + 1));
    } else {
      s->set_successor(0);
    }
  }
  if (last != c->num_stats && order != 0) {
    if (last < 0) {
      memory_.free_units(memory_.ref(stats), units);
      memory_.special_free_unit(memory_.ref(c));
      return 0;
    }
    c->num_stats = static_cast<std::uint8_t>(last);
    if (last == 0) {
      const std::uint32_t stats_ref = memory_.ref(stats);
      c->flags = (c->flags & kHighPrevious) + high_flag(stats->symbol);
      c->one = *stats;
      memory_.free_units(stats_ref, units);
      c->one.freq = static_cast<std::uint8_t>((c->one.freq + 11) >> 3);
    } else {
      refresh(c, units, c->summ_freq() > 16u * static_cast<unsigned>(last));
    }
  }
  return memory_.ref(c);
}

// Moves the list of `c` into fewer units when it shrank and, with `scale`,
// halves the frequencies.
void Model::refresh(Context* c, unsigned old_units, unsigned scale) {
  unsigned i = c->num_stats;
  c->set_stats(memory_.shrink_units(c->stats(), old_units, (i + 2) >> 1));
  State* s = stats(c);
  scale |= c->summ_freq() >= 0x8000u;
  unsigned flags =
      (c->flags & (kHighPrevious + kRescaled * scale)) + high_flag(s->symbol);
  unsigned escape_freq = c->summ_freq() - s->freq;
  s->freq = static_cast<std::uint8_t>((s->freq + scale) >> scale);
  unsigned sum_freq = s->freq;
  do {
    escape_freq -= (++s)->freq;
    s->freq = static_cast<std::uint8_t>((s->freq + scale) >> scale);
    sum_freq += s->freq;
    flags |= high_flag(s->symbol);
  } while (--i);
  c->set_summ_freq(sum_freq + ((escape_freq + scale) >> scale));
  c->flags = static_cast<std::uint8_t>(flags);
}

}  // namespace brax::ppmd
