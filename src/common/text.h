// Text helpers shared by several modules: UTF-8 checking, the lossy byte to
// UTF-8 conversion (ill-formed sequences become U+FFFD), trimming of Unicode
// White_Space characters, decimal numbers, hexadecimal and durations as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace brax {

// True for a UTF-8 continuation byte (10xxxxxx): one that never starts a
// character.
inline bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with one U+FFFD (the Unicode
// standard's recommended practice); well-formed input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// Code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Length in bytes of the well-formed UTF-8 sequence starting at text[at], and
// its code point; 0 when the bytes there are not well-formed.
std::size_t decode_utf8_at(std::string_view text, std::size_t at,
                           char32_t* code_point);

// `text` fit for one line of an operator's terminal or log, whoever chose
// it: every byte of a control character (C0, DEL, C1), of a bidirectional
// formatting character (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) and of an ill-formed sequence, and every backslash, as
// \xNN; all other UTF-8 unchanged. Nothing a name holds can then move the
// cursor, start a new line or reorder what the line shows.
std::string escape_unprintable(std::string_view text);

// Removes White_Space characters from both ends of well-formed UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The value of `text` when it is one or more ASCII digits and at most `max`;
// nothing otherwise (no sign, no spaces).
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max);

// A byte count: decimal digits with an optional K, M or G suffix (powers of
// 1024), at most `max` bytes; nothing otherwise.
std::optional<std::uint64_t> parse_byte_size(std::string_view text,
                                             std::uint64_t max);

// Two lowercase hex digits per byte, in order.
std::string hex_encode(ByteView bytes);

// A limit as an operator writes it: "12 s" for whole seconds, else
// "1500 ms".
std::string duration_text(std::chrono::milliseconds duration);

// A measured time to a hundredth of a second: "3.07 s".
std::string elapsed_text(std::chrono::duration<double> elapsed);

}  // namespace brax
