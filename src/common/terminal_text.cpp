/*
 * Rewrites text so that a terminal shows control characters instead of obeying them, and finds
 * places where a longer text may be split before that rewrite. Both parts recognise colour
 * sequences with the same function, so what a cut avoids splitting is what the rewrite would keep.
 */
#include "common/terminal_text.h"

namespace brax {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr char kEscape = '\x1b';
constexpr std::size_t kLongestKeptCutSequence = 32;

bool is_sgr_parameter(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// Length of the SGR sequence at text[at] (an ESC), or 0 when none is there.
std::size_t sgr_length(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  if (end >= text.size() || text[end] != '[') return 0;
  ++end;
  while (end < text.size() && is_sgr_parameter(text[end])) ++end;
  // A sequence whose "m" has not arrived yet counts as none, so its ESC would be shown as "^[".
  if (end >= text.size() || text[end] != 'm') return 0;
  return end + 1 - at;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n' || byte == '\t' || byte == '\r' ||
        (byte >= 0x20 && byte < 0x7F) || byte >= 0x80) {
      // C1 controls are the two-byte sequences C2 80..C2 9F.
      if (byte == 0xC2 && at + 1 < text.size() &&
          static_cast<unsigned char>(text[at + 1]) < 0xA0 &&
          static_cast<unsigned char>(text[at + 1]) >= 0x80) {
        out += kReplacementCharacter;
        at += 2;
        continue;
      }
      out += text[at++];
      continue;
    }
    if (byte == kEscape) {
      if (std::size_t length = sgr_length(text, at)) {
        out.append(text.substr(at, length));
        at += length;
        continue;
      }
    }
    out += '^';
    // Adding 0x40 gives the caret letter: 0x07 becomes 0x47, "G". DEL lies outside that scheme.
    out += byte == 0x7F ? '?' : static_cast<char>(byte + 0x40);
    ++at;
  }
  return out;
}

std::size_t terminal_safe_cut(std::string_view text, std::size_t near) {
  if (near >= text.size()) return text.size();
  auto inside_character = [&](std::size_t at) {
    return at < text.size() &&
           (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t cut = near;
  while (cut > 0 && inside_character(cut)) --cut;
  // Stepping back reached the start; an empty piece would make no progress, so the cut moves
  // forward past the character.
  if (cut == 0) {
    cut = near;
    while (inside_character(cut)) ++cut;
  }
  std::size_t from =
      cut > kLongestKeptCutSequence ? cut - kLongestKeptCutSequence : 0;
  std::size_t escape = text.substr(from, cut - from).rfind(kEscape);
  if (escape == std::string_view::npos) return cut;
  escape += from;
  std::size_t length = sgr_length(text, escape);
  // With an ESC at 4 and a sequence of 7 bytes, a cut at 11 stays, while one at 6 moves back to 4.
  if (length == 0 || escape + length <= cut) return cut;
  // A colour sequence runs across the cut: cut before it, or after it when
  // it opens the text.
  return escape > 0 ? escape : length;
}

}  // namespace brax
