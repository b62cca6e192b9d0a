// Decoding side of the codec: strict RFC 4648 Base64 with canonical padding.
// The checks run in a fixed order and the first failure names the error, so
// the fast body loop only tests whole groups and goes back to find the
// offending byte when a group fails.
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>

#include "common/fatal.h"
#include "fun_base64/base64.h"

namespace brax {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kPad = '=';

// A byte outside the alphabet maps to a value with bits above the 24 that a
// group of four symbols fills, so one test per group finds any of them.
constexpr std::uint32_t kInvalid = 0xFF000000;

// shifted[i][byte]: the symbol's 6-bit value moved to its place in the 24-bit
// group when it stands at position i of the group, or kInvalid.
struct DecodeTables {
  std::uint32_t shifted[4][256];
};

constexpr DecodeTables make_decode_tables() {
  DecodeTables tables{};
  for (int position = 0; position < 4; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      tables.shifted[position][byte] = kInvalid;
    }
    for (std::uint32_t value = 0; value < 64; ++value) {
      auto symbol = static_cast<std::uint8_t>(kAlphabet[value]);
      tables.shifted[position][symbol] = value << (18 - 6 * position);
    }
  }
  return tables;
}

constexpr DecodeTables kTables = make_decode_tables();

bool is_symbol(std::uint8_t byte) {
  return kTables.shifted[3][byte] != kInvalid;
}

std::string invalid_byte(std::size_t offset, std::uint8_t byte) {
  return "InvalidByte(" + std::to_string(offset) + ", " + std::to_string(byte) +
         ")";
}

// Decodes the whole groups of four in `body` into `out` (3 bytes per group).
// On a byte outside the alphabet returns its offset within `body`.
std::optional<std::size_t> decode_body(const std::uint8_t* body,
                                       std::size_t length, std::uint8_t* out) {
  const std::uint8_t* in = body;
  const std::uint8_t* end = body + length;
  for (; in != end; in += 4, out += 3) {
    std::uint32_t group = kTables.shifted[0][in[0]] |
                          kTables.shifted[1][in[1]] |
                          kTables.shifted[2][in[2]] | kTables.shifted[3][in[3]];
    if (group & kInvalid) {
      std::size_t at = 0;
      while (is_symbol(in[at])) ++at;
      return static_cast<std::size_t>(in - body) + at;
    }
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  return std::nullopt;
}

// The whole decoding into `out`, which has room for the decoded bytes and
// may be the text's own buffer when it starts at or before the text: each
// group is read before its bytes are written, and they never pass it. Returns
// the decoded length; on failure *error names the first failed check.
std::optional<std::size_t> decode_into(std::string_view text, std::uint8_t* out,
                                       std::string* error) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  const std::size_t remainder = size % 4;

  // A lone trailing byte that could never be part of valid text is reported
  // before anything else is looked at.
  if (remainder == 1 && in[size - 1] != kPad && !is_symbol(in[size - 1])) {
    *error = invalid_byte(size - 1, in[size - 1]);
    return std::nullopt;
  }

  // The final piece holds the only place padding may appear; the body before
  // it is always whole groups of four symbols.
  const std::size_t final_length =
      remainder != 0 ? remainder : (size < 4 ? size : 4);
  const std::size_t body_length = size - final_length;

  if (auto bad = decode_body(in, body_length, out)) {
    *error = invalid_byte(*bad, in[*bad]);
    return std::nullopt;
  }

  std::uint32_t values[4] = {};
  std::size_t collected = 0;
  std::size_t padding = 0;
  std::optional<std::size_t> first_pad;
  for (std::size_t i = 0; i < final_length; ++i) {
    std::size_t offset = body_length + i;
    std::uint8_t byte = in[offset];
    if (byte == kPad) {
      if (i < 2) {
        *error = invalid_byte(offset, kPad);
        return std::nullopt;
      }
      if (!first_pad) first_pad = offset;
      ++padding;
    } else if (first_pad) {
      *error = invalid_byte(*first_pad, kPad);
      return std::nullopt;
    } else if (!is_symbol(byte)) {
      *error = invalid_byte(offset, byte);
      return std::nullopt;
    } else {
      values[collected++] = kTables.shifted[3][byte];
    }
  }

  if (size != 0 && collected < 2) {
    *error = "InvalidLength(" + std::to_string(body_length + collected) + ")";
    return std::nullopt;
  }
  if ((collected + padding) % 4 != 0) {
    *error = "InvalidPadding";
    return std::nullopt;
  }
  // Bits of the last symbol that no output byte holds must be zero, so that
  // every byte sequence has exactly one accepted text.
  const std::uint32_t unused_bits =
      collected == 2 ? 0x0F : (collected == 3 ? 0x03 : 0);
  if (collected >= 2 && (values[collected - 1] & unused_bits) != 0) {
    std::size_t offset = body_length + collected - 1;
    *error = "InvalidLastSymbol(" + std::to_string(offset) + ", " +
             std::to_string(in[offset]) + ")";
    return std::nullopt;
  }

  std::uint32_t group = 0;
  for (std::size_t i = 0; i < collected; ++i) {
    group |= values[i] << (18 - 6 * i);
  }
  std::uint8_t* tail = out + body_length / 4 * 3;
  const std::size_t tail_bytes = collected == 0 ? 0 : collected - 1;
  for (std::size_t i = 0; i < tail_bytes; ++i) {
    tail[i] = static_cast<std::uint8_t>(group >> (16 - 8 * i));
  }
  return body_length / 4 * 3 + tail_bytes;
}

std::optional<Bytes> decode(std::string_view text, std::string* error) {
  // Sized once: room for a whole last group, trimmed at the end.
  Bytes out(text.size() / 4 * 3 + 3);
  std::optional<std::size_t> size = decode_into(text, out.data(), error);
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

}  // namespace

std::optional<Bytes> base64_decode_checked(std::string_view text,
                                           std::string* error) {
  std::string ignored;
  return decode(text, error != nullptr ? error : &ignored);
}

Bytes base64_decode_in_place(Bytes buffer, std::string_view text) {
  const auto* start = reinterpret_cast<const std::uint8_t*>(text.data());
  assert(start >= buffer.data() &&
         start + text.size() <= buffer.data() + buffer.size());
  (void)start;
  std::string error;
  std::optional<std::size_t> size = decode_into(text, buffer.data(), &error);
  if (!size) fatal_stop("Failed to decode Base64 data", error);
  buffer.resize(*size);
  return buffer;
}

Bytes base64_decode(std::string_view text) {
  std::string error;
  std::optional<Bytes> bytes = decode(text, &error);
  if (!bytes) fatal_stop("Failed to decode Base64 data", error);
  return std::move(*bytes);
}

}  // namespace brax
