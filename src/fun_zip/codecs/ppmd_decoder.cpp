// PPMd var.I as ZIP's method 98 stores it: a 2-byte parameter header, then
// the output of a carry-less range coder driven by the context model.
#include <algorithm>
#include <cstring>
#include <new>

#include "fun_zip/codecs/codec_decoders.h"
#include "fun_zip/codecs/ppmd_model.h"

namespace brax {
namespace {

using ppmd::Context;
using ppmd::Model;
using ppmd::See;
using ppmd::State;

// Header: bits 0-3 order - 1, bits 4-11 memory in MiB - 1, bits 12-15 the
// restore method.
constexpr unsigned kMinOrder = 2;
constexpr unsigned kMaxOrder = 16;
constexpr std::size_t kHeaderSize = 2;

constexpr int kEndMarker = -1;
constexpr int kBadData = -2;

class RangeDecoder {
 public:
  // False when the first four bytes cannot start a stream.
  bool start(ByteView input) {
    input_ = input;
    for (int i = 0; i < 4; ++i) code_ = code_ << 8 | next_byte();
    return code_ != 0xFFFFFFFF;
  }
  std::uint32_t threshold(std::uint32_t total) {
    range_ /= total;
    return code_ / range_;
  }
  void decode(std::uint32_t start, std::uint32_t size) {
    start *= range_;
    low_ += start;
    code_ -= start;
    range_ *= size;
    normalize();
  }
  // A binary decision with probability `p` of kBinScale for the first side.
  bool first_side(std::uint32_t p) {
    range_ >>= 14;
    return code_ < p * range_;
  }
  // Whether bytes past the end of the input were needed.
  bool overran() const { return overrun_ != 0; }
  bool input_left() const { return position_ < input_.size(); }

 private:
  static constexpr std::uint32_t kTop = 1u << 24;
  static constexpr std::uint32_t kBottom = 1u << 15;

  std::uint32_t next_byte() {
    if (position_ < input_.size()) return input_[position_++];
    ++overrun_;
    return 0;
  }
  void normalize() {
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBottom) break;
        range_ = (0 - low_) & (kBottom - 1);
      }
      code_ = code_ << 8 | next_byte();
      range_ <<= 8;
      low_ <<= 8;
    }
  }

  ByteView input_;
  std::size_t position_ = 0;
  std::size_t overrun_ = 0;
  std::uint32_t low_ = 0;
  std::uint32_t code_ = 0;  // relative to low_
  std::uint32_t range_ = 0xFFFFFFFF;
};

class PpmdDecoder final : public EntryDecoder {
 public:
  PpmdDecoder(ByteView compressed, std::uint64_t size)
      : compressed_(compressed), left_(size) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    const std::optional<std::size_t> count = decode(out);
    if (!count) *error = failure_;
    return count;
  }

 private:
  // read() less the error text, which the failure left in failure_.
  std::optional<std::size_t> decode(std::span<std::uint8_t> out);
  bool start();
  int decode_symbol();
  int decode_after_escape(Context* c);
  // Escaped symbols are marked with the current escape round, so masks need
  // no clearing between symbols.
  void next_mask_round() {
    if (++mask_round_ == 0) {
      std::memset(mask_, 0, sizeof(mask_));
      mask_round_ = 1;
    }
  }
  std::nullopt_t fail(const char* why) {
    failure_ = why;
    failed_ = true;
    return std::nullopt;
  }

  ByteView compressed_;
  std::uint64_t left_;
  bool started_ = false;
  bool failed_ = false;
  const char* failure_ = "";  // why decoding failed
  std::unique_ptr<Model> model_;
  RangeDecoder range_;
  std::uint8_t mask_[256] = {};
  std::uint8_t mask_round_ = 0;
};

bool PpmdDecoder::start() {
  if (compressed_.size() < kHeaderSize) {
    fail("compressed data ends early");
    return false;
  }
  const unsigned header = compressed_[0] | compressed_[1] << 8;
  const unsigned order = (header & 0xF) + 1;
  const std::uint32_t megabytes = ((header >> 4) & 0xFF) + 1;
  const unsigned restore = header >> 12;
  if (order < kMinOrder || order > kMaxOrder) {
    fail("invalid PPMd model order");
    return false;
  }
  if (restore > 1) {
    fail("invalid PPMd restore method");
    return false;
  }
  if (left_ == 0) return true;
  if (!range_.start(compressed_.subspan(kHeaderSize))) {
    fail("invalid PPMd data");
    return false;
  }
  model_.reset(new (std::nothrow) Model());
  if (model_ == nullptr ||
      !model_->start(order, megabytes << 20,
                     static_cast<ppmd::RestoreMethod>(restore))) {
    model_.reset();
    fail("cannot allocate the PPMd model memory");
    return false;
  }
  return true;
}

std::optional<std::size_t> PpmdDecoder::decode(std::span<std::uint8_t> out) {
  if (failed_) return std::nullopt;
  if (!started_) {
    started_ = true;
    if (!start()) return std::nullopt;
  }
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  for (std::size_t i = 0; i < n; ++i) {
    const int symbol = decode_symbol();
    if (symbol < 0) {
      return fail(symbol == kEndMarker ? "PPMd data ends before its size"
                                       : "invalid PPMd data");
    }
    out[i] = static_cast<std::uint8_t>(symbol);
  }
  if (range_.overran()) return fail("compressed data ends early");
  left_ -= n;
  // 7-Zip follows the data with an end marker (an escape out of the root);
  // when anything follows the data, it must be exactly that.
  if (left_ == 0 && n != 0 && range_.input_left()) {
    const int symbol = decode_symbol();
    if (range_.overran()) return fail("compressed data ends early");
    if (symbol != kEndMarker)
      return fail("data after the end of the PPMd stream");
  }
  return n;
}

int PpmdDecoder::decode_symbol() {
  Model& model = *model_;
  Context* c = model.min_context();
  if (c->num_stats != 0) {
    State* s = model.stats(c);
    const std::uint32_t total = c->summ_freq();
    const std::uint32_t count = range_.threshold(total);
    std::uint32_t high = s->freq;
    if (count < high) {
      range_.decode(0, high);
      const std::uint8_t symbol = s->symbol;
      model.found_first(s);
      return symbol;
    }
    model.missed_first();
    for (unsigned i = c->num_stats; i != 0; --i) {
      ++s;
      high += s->freq;
      if (high > count) {
        range_.decode(high - s->freq, s->freq);
        const std::uint8_t symbol = s->symbol;
        model.found_later(s);
        return symbol;
      }
    }
    if (count >= total) return kBadData;
    range_.decode(high, total - high);
    next_mask_round();
    const State* stats = model.stats(c);
    for (unsigned i = 0; i <= c->num_stats; ++i) {
      mask_[stats[i].symbol] = mask_round_;
    }
  } else {
    std::uint16_t& probability = model.binary_probability();
    const unsigned p = probability;
    // Adapt by 1/128 of the distance to the bound, rounded.
    const unsigned step = (p + (1 << (ppmd::kPeriodBits - 2))) >> 7;
    if (range_.first_side(p)) {
      range_.decode(0, p);
      probability = static_cast<std::uint16_t>(p + ppmd::kInterval - step);
      const std::uint8_t symbol = c->one.symbol;
      model.found_only();
      return symbol;
    }
    range_.decode(p, ppmd::kBinScale - p);
    probability = static_cast<std::uint16_t>(p - step);
    model.escaped_only(probability);
    next_mask_round();
    mask_[c->one.symbol] = mask_round_;
  }
  return decode_after_escape(c);
}

// Escapes to ever shorter contexts until one holds the symbol; the symbols
// of the contexts escaped from are masked out.
int PpmdDecoder::decode_after_escape(Context* c) {
  Model& model = *model_;
  for (;;) {
    const unsigned masked_num_stats = c->num_stats;
    if (!model.escape_to_suffix(masked_num_stats)) return kEndMarker;
    c = model.min_context();

    State* candidates[256];
    unsigned found = 0;
    std::uint32_t high = 0;
    State* s = model.stats(c);
    const unsigned unmasked = c->num_stats - masked_num_stats;
    for (; found != unmasked; ++s) {
      if (mask_[s->symbol] != mask_round_) {
        high += s->freq;
        candidates[found++] = s;
      }
    }

    std::uint32_t escape_freq = 0;
    See* see = model.escape_see(masked_num_stats, escape_freq);
    const std::uint32_t total = high + escape_freq;
    const std::uint32_t count = range_.threshold(total);
    if (count < high) {
      std::uint32_t low = 0;
      State** pick = candidates;
      while (low + (*pick)->freq <= count) low += (*pick++)->freq;
      s = *pick;
      range_.decode(low, s->freq);
      see->update();
      const std::uint8_t symbol = s->symbol;
      model.found_after_escape(s);
      return symbol;
    }
    if (count >= total) return kBadData;
    range_.decode(high, total - high);
    see->add_escape(total);
    for (unsigned i = 0; i < found; ++i)
      mask_[candidates[i]->symbol] = mask_round_;
  }
}

}  // namespace

std::unique_ptr<EntryDecoder> make_ppmd_decoder(
    ByteView compressed, std::uint64_t uncompressed_size) {
  return std::make_unique<PpmdDecoder>(compressed, uncompressed_size);
}

}  // namespace brax
