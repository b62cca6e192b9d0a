/*
 * Checks, repairs, escapes and trims UTF-8, and converts numbers, bytes and durations to or from
 * text. The UTF-8 functions rest on one strict decoder that returns 0 for ill-formed bytes, and
 * each caller decides what that means: refuse the text, replace the bytes, escape them or stop
 * trimming. Byte sizes are parsed by the decimal parser once their suffix is off. No state is kept
 * between calls.
 */
#include "common/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace brax {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// The top bit of each of eight bytes. A word with none of them set is all ASCII, whatever the byte
// order of the machine.
constexpr std::uint64_t kTopBits = 0x8080808080808080;

bool is_continuation(unsigned char byte) {
  return is_utf8_continuation(static_cast<char>(byte));
}

// Valid range of the second byte of a sequence led by `lead` (Unicode Table
// 3-7); the remaining continuation bytes are always 0x80..0xBF.
void second_byte_range(unsigned char lead, unsigned char* low,
                       unsigned char* high) {
  *low = 0x80;
  *high = 0xBF;
  // After E0 a lower second byte would be an overlong form, and after ED a higher one a surrogate.
  // F0 likewise bars overlong forms, and F4 bars values above U+10FFFF.
  if (lead == 0xE0) *low = 0xA0;
  if (lead == 0xED) *high = 0x9F;
  if (lead == 0xF0) *low = 0x90;
  if (lead == 0xF4) *high = 0x8F;
}

// Gives 0 for bytes that cannot lead: continuation bytes, C0 and C1, which could only start
// overlong forms, and F5 upwards, which would pass U+10FFFF.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Number of bytes forming a maximal subpart of an ill-formed sequence at `at`
// (at least 1), as the replacement rule needs.
std::size_t ill_formed_length(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = sequence_length(lead);
  if (length < 2) return 1;
  unsigned char low, high;
  second_byte_range(lead, &low, &high);
  std::size_t taken = 1;
  while (taken < length && at + taken < text.size()) {
    auto byte = static_cast<unsigned char>(text[at + taken]);
    bool ok =
        taken == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    // In E2 82 "x" two bytes are taken and the "x" survives. In ED A0 80 only ED is taken, as A0
    // is out of range after it; the other two are then replaced one by one.
    if (!ok) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view text, std::size_t at,
                           char32_t* code_point) {
  // The caller must pass an `at` inside the text, since this byte is read before any length check.
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = sequence_length(lead);
  if (length == 0 || at + length > text.size()) return 0;
  if (length == 1) {
    *code_point = lead;
    return 1;
  }
  unsigned char low, high;
  second_byte_range(lead, &low, &high);
  auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  // The mask drops the length marker from the lead byte. For C3 A9 it is 0x7F >> 2 = 0x1F, which
  // leaves 3, and (3 << 6) | 0x29 gives U+00E9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  *code_point = value;
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  char32_t code_point;
  while (at < bytes.size()) {
    // Reply bodies of many megabytes are Base64, all ASCII: eight bytes are
    // checked at once while none has its top bit set.
    while (bytes.size() - at >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      // Copied because the position need not be aligned for a 64-bit read.
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & kTopBits) != 0) break;
      at += sizeof word;
    }
    if (at == bytes.size()) break;
    // Either the next eight bytes hold a non-ASCII byte or fewer than eight are left, so ASCII is
    // passed one byte at a time until the word loop can take over again.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = decode_utf8_at(bytes, at, &code_point);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  char32_t code_point;
  while (at < bytes.size()) {
    std::size_t run = at;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
      ++run;
    text.append(bytes.substr(at, run - at));
    at = run;
    if (at == bytes.size()) break;
    std::size_t length = decode_utf8_at(bytes, at, &code_point);
    if (length > 0) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text.append(kReplacementCharacter);
      // This is at least 1, so the loop moves on even when the bad byte stands alone.
      at += ill_formed_length(bytes, at);
    }
  }
  return text;
}

namespace {

bool is_control_or_bidi(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_escaped(std::string_view bytes, std::string* out) {
  for (char c : bytes) {
    // Room for the backslash, the "x", two digits and the terminator. The cast below keeps a byte
    // such as 0xC3 from widening to a negative int, which would print as eight digits.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
    out->append(hex);
  }
}

}  // namespace

std::string escape_unprintable(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code_point = 0;
    std::size_t length = decode_utf8_at(text, at, &code_point);
    if (length == 0) {
      // Only one byte is consumed. What is left of a broken sequence is decoded afresh on the next
      // turn, so a good character after it is not swallowed.
      append_escaped(text.substr(at, 1), &escaped);
      ++at;
      continue;
    }
    if (is_control_or_bidi(code_point) || code_point == '\\')
      append_escaped(text.substr(at, length), &escaped);
    else
      escaped.append(text.substr(at, length));
    at += length;
  }
  return escaped;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  char32_t code_point;
  while (!text.empty()) {
    std::size_t length = decode_utf8_at(text, 0, &code_point);
    if (length == 0 || !is_unicode_white_space(code_point)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 &&
           is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    std::size_t length = decode_utf8_at(text, start, &code_point);
    // The character must end exactly where the text does; a stray continuation byte or a truncated
    // sequence at the end stops the trimming.
    if (length != text.size() - start || !is_unicode_white_space(code_point))
      break;
    text.remove_suffix(length);
  }
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This is value * 10 + digit <= max, rearranged so that it cannot overflow. With max 65535 and
    // value 6553, a 5 passes because 65530 / 10 is 6553, and a 6 fails because 65529 / 10 is 6552.
    // Testing digit > max first keeps max - digit from wrapping.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_byte_size(std::string_view text,
                                             std::uint64_t max) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  // Scaling the limit down means the shift back up cannot overflow or pass `max`: with max 2^30 -
  // 1, "1G" is held to a limit of 0 and refused. A lone "G" leaves an empty text, which is refused
  // too.
  const std::optional<std::uint64_t> value = parse_decimal(text, max >> shift);
  if (!value) return std::nullopt;
  return *value << shift;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    // The high half goes first, so 0xa5 reads "a5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms) + " ms";
}

std::string elapsed_text(std::chrono::duration<double> elapsed) {
  char text[32];
  // snprintf shortens a text that does not fit the buffer instead of writing past it.
  std::snprintf(text, sizeof text, "%.2f s", elapsed.count());
  return text;
}

}  // namespace brax
