/*
 * Adapts a tree of contexts to each decoded symbol so that later ones get better probabilities.
 * The found state is kept in found_state_ and its frequency raised; update_model then adds the
 * symbol to the longer contexts that lacked it and picks the next context. A successor reference
 * tells how far a branch has grown: 0 for nothing yet, below units_start for a position in the
 * text, otherwise a real context. When an allocation fails during an update, update_model hands
 * over to restore_model. start must succeed before a symbol is processed.
 */
#include "fun_zip/codecs/ppmd_model.h"

#include <cstring>
#include <utility>

namespace brax::ppmd {

Model::Model() {
  // The classes are even numbers because binary_probability adds prev_success_ in bit 0 of the
  // same index.
  suffix_index_[0] = 0;
  suffix_index_[1] = 2;
  std::memset(suffix_index_ + 2, 4, 9);
  std::memset(suffix_index_ + 11, 6, 256 - 11);
  // 0..4 stand for themselves; then classes of 1, 2, 3, ... values.
  unsigned i = 0;
  for (; i < 5; ++i) quantize_[i] = static_cast<std::uint8_t>(i);
  unsigned value = 5;
  unsigned left = 1;
  for (; i < 260; ++i) {
    quantize_[i] = static_cast<std::uint8_t>(value);
    // Value 5 covers only 5, value 6 covers 6 and 7, value 7 covers 8 to 10. Index 256, the
    // largest escape_see uses, gives 26, which less 3 is the last of the 24 rows of see_.
    if (--left == 0) left = ++value - 4;
  }
  // A shift of kPeriodBits turns update() into a no-op for this entry.
  dummy_see_ = {0, kPeriodBits, 64};
}

bool Model::start(unsigned max_order, std::uint32_t memory_size,
                  RestoreMethod restore_method) {
  if (!memory_.reserve(memory_size)) return false;
  max_order_ = max_order;
  restore_method_ = restore_method;
  restart_model();
  return true;
}

See* Model::escape_see(unsigned masked_num_stats, std::uint32_t& escape_freq) {
  const Context* c = min_context_;
  const unsigned ns = c->num_stats;
  // With all 256 symbols present there is nothing to learn about escapes, so a fixed frequency of
  // 1 goes with the shared dummy.
  if (ns == 0xFF) {
    escape_freq = 1;
    return &dummy_see_;
  }
  // The column combines an average frequency above 11, fewer symbols gained here than the suffix
  // would add in turn, and the flags, whose lowest bit is 4 and so leaves the first two bits free.
  // take_mean also subtracts the mean from the estimate, and add_escape is what raises it again.
  See* see =
      &see_[quantize_[ns + 2] - 3]
           [(c->summ_freq() > 11 * (ns + 1)) +
            2 * (2 * ns < suffix(c)->num_stats + masked_num_stats) + c->flags];
  escape_freq = see->take_mean();
  return see;
}

void Model::found_after_escape(State* s) {
  found_state_ = s;
  min_context_->set_summ_freq(min_context_->summ_freq() + 4);
  s->freq = static_cast<std::uint8_t>(s->freq + 4);
  if (s->freq > kMaxFreq) rescale();
  run_length_ = init_rl_;
  update_model();
  min_context_ = max_context_;
}

void Model::rescale() {
  Context* c = min_context_;
  State* const stats = this->stats(c);
  State* s = found_state_;
  // The found symbol moves to the front, then all frequencies halve and the
  // list is sorted again by frequency.
  {
    const State found = *s;
    for (; s != stats; --s) s[0] = s[-1];
    *s = found;
  }
  unsigned escape_freq = c->summ_freq() - s->freq;
  // While the order has fallen, halving rounds up, so a frequency of 1 stays 1 instead of dropping
  // to 0 and leaving the context.
  const unsigned adder = order_fall_ != 0;
  s->freq = static_cast<std::uint8_t>((s->freq + 4 + adder) >> 1);
  unsigned sum_freq = s->freq;
  unsigned i = c->num_stats;
  do {
    escape_freq -= (++s)->freq;
    s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
    sum_freq += s->freq;
    if (s[0].freq > s[-1].freq) {
      State* s1 = s;
      const State moving = *s1;
      do {
        s1[0] = s1[-1];
      } while (--s1 != stats && moving.freq > s1[-1].freq);
      *s1 = moving;
    }
  } while (--i);

  // The list is sorted, so zeros can only sit at its end; the front state got 4 before halving and
  // stops the backward count.
  if (s->freq == 0) {
    // Symbols whose frequency fell to 0 leave the context.
    const unsigned old_num_stats = c->num_stats;
    do {
      ++i;
    } while ((--s)->freq == 0);
    escape_freq += i;
    c->num_stats = static_cast<std::uint8_t>(old_num_stats - i);
    if (c->num_stats == 0) {
      State only = *stats;
      // This is twice the frequency divided by the escape share, rounded up and capped at 41: 64
      // with an escape share of 10 gives 137 / 10 = 13.
      unsigned freq = (2 * only.freq + escape_freq - 1) / escape_freq;
      if (freq > kMaxFreq / 3) freq = kMaxFreq / 3;
      only.freq = static_cast<std::uint8_t>(freq);
      // Two states fit in a unit, so four states (num_stats 3) take 5 >> 1 = 2 units. The survivor
      // was copied out first because freeing overwrites the start of the list.
      memory_.free_units(memory_.ref(stats), (old_num_stats + 2) >> 1);
      c->flags = (c->flags & kHighPrevious) + high_flag(only.symbol);
      c->one = only;
      found_state_ = &c->one;
      return;
    }
    const unsigned old_units = (old_num_stats + 2) >> 1;
    const unsigned new_units = (c->num_stats + 2) >> 1;
    if (old_units != new_units) {
      c->set_stats(
          memory_.shrink_units(memory_.ref(stats), old_units, new_units));
    }
    std::uint8_t flags = c->flags & static_cast<std::uint8_t>(~kHighSymbol);
    // shrink_units may have moved the list, so its address is fetched again.
    State* t = this->stats(c);
    for (unsigned k = 0; k <= c->num_stats; ++k)
      flags |= high_flag(t[k].symbol);
    c->flags = flags;
  }
  // The escape share is halved too, rounding up: 7 becomes 4.
  c->set_summ_freq(sum_freq + escape_freq - (escape_freq >> 1));
  c->flags |= kRescaled;
  found_state_ = this->stats(c);
}

// Turns a text position into real contexts. It climbs the suffixes, collecting the states that
// still point to that position, then builds a one-symbol context for each. With `skip` the caller
// links found_state_ itself; `s1`, if given, is the symbol's state in the first suffix and saves a
// search. Returns the longest context, or null when memory runs out.
Context* Model::create_successors(bool skip, State* s1, Context* c) {
  const std::uint32_t up_branch = found_state_->successor();
  const std::uint8_t symbol = found_state_->symbol;
  State* path[kMaxOrder + 1];
  unsigned depth = 0;
  if (!skip) path[depth++] = found_state_;

  while (c->suffix != 0) {
    c = suffix(c);
    State* s;
    if (s1 != nullptr) {
      s = s1;
      s1 = nullptr;
    } else if (c->num_stats != 0) {
      // No end check: this relies on a suffix holding every symbol of its longer context.
      for (s = stats(c); s->symbol != symbol; ++s) {
      }
      if (s->freq < kMaxFreq - 9) {
        ++s->freq;
        c->set_summ_freq(c->summ_freq() + 1);
      }
    } else {
      s = &c->one;
      s->freq = static_cast<std::uint8_t>(
          s->freq + (suffix(c)->num_stats == 0 && s->freq < 24));
    }
    const std::uint32_t successor = s->successor();
    if (successor != up_branch) {
      c = context(successor);
      break;
    }
    path[depth++] = s;
  }
  if (depth == 0) return c;

  // The new contexts all start with the symbol that followed in the text.
  State up;
  up.symbol = memory_.base()[up_branch];
  up.set_successor(up_branch + 1);
  const std::uint8_t flags =
      (symbol >= 0x40 ? kHighPrevious : 0) + high_flag(up.symbol);
  if (c->num_stats == 0) {
    up.freq = c->one.freq;
  } else {
    const State* s = stats(c);
    while (s->symbol != up.symbol) ++s;
    // The symbol's share in `c` sets the starting frequency. With a total of 40 and num_stats 4, a
    // frequency of 11 gives cf 10, s0 26 and a result of 2; a frequency of 21 gives cf 20, s0 16
    // and 1 + 49 / 16 = 4.
    const unsigned cf = s->freq - 1u;
    const unsigned s0 = c->summ_freq() - c->num_stats - cf;
    up.freq = static_cast<std::uint8_t>(
        1 + (2 * cf <= s0 ? 5 * cf > s0 : (cf + 2 * s0 - 3) / s0));
  }

  // Shortest first, since each new context needs the reference of its suffix.
  do {
    const std::uint32_t ref = memory_.alloc_context();
    if (ref == 0) return nullptr;
    Context* child = context(ref);
    child->num_stats = 0;
    child->flags = flags;
    child->one = up;
    child->suffix = memory_.ref(c);
    path[--depth]->set_successor(ref);
    c = child;
  } while (depth != 0);
  return c;
}

// Handles a found state without a successor: it and each suffix state also lacking one get the
// current text position, and order_fall_ grows by one for each. The climb ends at the root or at a
// state that has a successor.
Context* Model::reduce_order(State* s1, Context* c) {
  Context* const start = c;
  const std::uint32_t up_branch = memory_.text;
  const std::uint8_t symbol = found_state_->symbol;
  found_state_->set_successor(up_branch);
  ++order_fall_;

  State* s;
  for (;;) {
    if (s1 != nullptr) {
      c = suffix(c);
      s = s1;
      s1 = nullptr;
    } else {
      if (c->suffix == 0) return c;
      c = suffix(c);
      if (c->num_stats != 0) {
        for (s = stats(c); s->symbol != symbol; ++s) {
        }
        if (s->freq < kMaxFreq - 9) {
          s->freq = static_cast<std::uint8_t>(s->freq + 2);
          c->set_summ_freq(c->summ_freq() + 2);
        }
      } else {
        s = &c->one;
        s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 32));
      }
    }
    if (s->successor() != 0) break;
    s->set_successor(up_branch);
    ++order_fall_;
  }

  // Still a text position, so it has to become a context. create_successors works from
  // found_state_, which is therefore swapped for the call.
  if (s->successor() <= up_branch) {
    State* const saved = found_state_;
    found_state_ = s;
    Context* successor = create_successors(false, nullptr, c);
    s->set_successor(successor == nullptr ? 0 : memory_.ref(successor));
    found_state_ = saved;
  }
  // The order drops by just one from the longest context, so the state can link straight to the
  // result and the byte just stored is taken back. update_model does not remove it again, as
  // max_context_ equals min_context_ there.
  if (order_fall_ == 1 && start == max_context_) {
    found_state_->set_successor(s->successor());
    --memory_.text;
  }
  return s->successor() == 0 ? nullptr : context(s->successor());
}

void Model::update_model() {
  const std::uint8_t symbol = found_state_->symbol;
  const unsigned freq = found_state_->freq;
  std::uint32_t found_successor = found_state_->successor();

  // The symbol also gains a little in the shorter context.
  State* s = nullptr;
  if (freq < kMaxFreq / 4 && min_context_->suffix != 0) {
    Context* c = suffix(min_context_);
    if (c->num_stats == 0) {
      s = &c->one;
      if (s->freq < 32) ++s->freq;
    } else {
      s = stats(c);
      if (s->symbol != symbol) {
        do {
          ++s;
        } while (s->symbol != symbol);
        // A single step forward keeps the list roughly sorted; `s` follows its state because it is
        // passed on as `s1`.
        if (s[0].freq >= s[-1].freq) {
          std::swap(s[0], s[-1]);
          --s;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<std::uint8_t>(s->freq + 2);
        c->set_summ_freq(c->summ_freq() + 2);
      }
    }
  }

  Context* c = max_context_;
  if (order_fall_ == 0 && found_successor != 0) {
    Context* successor = create_successors(true, s, min_context_);
    if (successor == nullptr) {
      found_state_->set_successor(0);
      restore_model(c);
      return;
    }
    found_state_->set_successor(memory_.ref(successor));
    max_context_ = successor;
    return;
  }

  memory_.base()[memory_.text++] = symbol;
  // The reference points just past the symbol, where the byte that follows it will be stored.
  std::uint32_t successor = memory_.text;
  if (memory_.text >= memory_.units_start) {
    restore_model(c);
    return;
  }
  if (found_successor == 0) {
    Context* reduced = reduce_order(s, min_context_);
    if (reduced == nullptr) {
      restore_model(c);
      return;
    }
    found_successor = memory_.ref(reduced);
  } else if (found_successor < memory_.units_start) {
    Context* created = create_successors(false, s, min_context_);
    if (created == nullptr) {
      restore_model(c);
      return;
    }
    found_successor = memory_.ref(created);
  }
  // Back at full order, the new states can point to the context itself, so the stored byte is not
  // needed.
  if (--order_fall_ == 0) {
    successor = found_successor;
    memory_.text -= max_context_ != min_context_;
  }

  const unsigned ns = min_context_->num_stats;
  const unsigned s0 = min_context_->summ_freq() - ns - freq;
  // These contexts were escaped from, so none of them holds the symbol yet.
  for (; c != min_context_; c = suffix(c)) {
    if (!add_symbol(c, symbol, freq, successor, s0, ns)) {
      restore_model(c);
      return;
    }
  }
  max_context_ = min_context_ = context(found_successor);
}

// Adds `symbol`, found with `freq` in min_context_, to context `c`, which
// escaped to it: grows the list and estimates the new symbol's frequency
// from min_context_'s statistics (`s0`, `ns`). False when memory runs out.
bool Model::add_symbol(Context* c, std::uint8_t symbol, unsigned freq,
                       std::uint32_t successor, unsigned s0, unsigned ns) {
  const unsigned ns1 = c->num_stats;
  if (ns1 != 0) {
    if ((ns1 & 1) != 0) {
      // An even number of states fills its units: grow by one unit.
      const unsigned old_units = (ns1 + 1) >> 1;
      const unsigned index = memory_.units_to_index(old_units);
      // Some block sizes have room to spare: 5 and 6 units share a size, so a list growing from 5
      // units stays in place.
      if (index != memory_.units_to_index(old_units + 1)) {
        const std::uint32_t ref = memory_.alloc_units(index + 1);
        if (ref == 0) return false;
        std::memcpy(memory_.base() + ref, memory_.base() + c->stats(),
                    old_units * kUnitSize);
        // Freed only after the copy, because insert_node writes over the old block's first unit.
        memory_.insert_node(c->stats(), index);
        c->set_stats(ref);
      }
    }
    c->set_summ_freq(c->summ_freq() + (3 * ns1 + 1 < ns));
  } else {
    const std::uint32_t ref = memory_.alloc_units(0);
    if (ref == 0) return false;
    State* first = memory_.at<State>(ref);
    *first = c->one;
    c->set_stats(ref);
    // Below 30 the frequency doubles, so 29 becomes 58; from 30 up it becomes 120.
    first->freq = first->freq < kMaxFreq / 4 - 1
                      ? static_cast<std::uint8_t>(first->freq * 2)
                      : static_cast<std::uint8_t>(kMaxFreq - 4);
    c->set_summ_freq(first->freq + init_esc_ + (ns > 2));
  }
  // Scales the frequency to this context's total. With freq 10, s0 25 and a total of 20, cf is 520
  // and sf 45; 520 exceeds 9 * 45 but not 12 * 45, so the symbol starts at 5 and the total becomes
  // 25. Rarer symbols start at 1 to 3 while the total still grows by 4.
  std::uint32_t cf = 2 * freq * (c->summ_freq() + 6);
  const std::uint32_t sf = s0 + c->summ_freq();
  if (cf < 6 * sf) {
    cf = 1 + (cf > sf) + (cf >= 4 * sf);
    c->set_summ_freq(c->summ_freq() + 4);
  } else {
    cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
    c->set_summ_freq(c->summ_freq() + cf);
  }
  State* added = stats(c) + ns1 + 1;
  added->set_successor(successor);
  added->symbol = symbol;
  added->freq = static_cast<std::uint8_t>(cf);
  c->flags |= high_flag(symbol);
  c->num_stats = static_cast<std::uint8_t>(ns1 + 1);
  return true;
}

}  // namespace brax::ppmd
