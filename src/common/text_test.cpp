/*
 * Exercises the text helpers with tables of inputs and expected results, run in a loop that names
 * the failing case. The tables lean on the edges: sequences broken at different points, limits met
 * exactly and passed by one, and suffixes that are nearly right. Bytes are written as escapes, and
 * a literal is split where a following letter or digit would otherwise be read as part of the
 * escape.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace brax {
namespace {

TEST(ToUtf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"gr\xC3\xB6\xC3\x9F"
       "e",
       "gr\xC3\xB6\xC3\x9F"
       "e"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xFE\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Overlong lead bytes and surrogates: every byte stands alone.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // Runs of ASCII longer than a word, with the odd byte before, on and
      // after a word boundary.
      {"0123456789abcdef\xC3\xB6 and more ASCII",
       "0123456789abcdef\xC3\xB6 and more ASCII"},
      {"01234567\xFF", "01234567\xEF\xBF\xBD"},
      {"0123456\xFF"
       "89abcdefghij",
       "0123456\xEF\xBF\xBD"
       "89abcdefghij"},
      {"0123456789abcdefghij\xE2\x82", "0123456789abcdefghij\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    // PrintToString writes ill-formed bytes as escapes, so that a failure message stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.text);
    // Replacement changes a text just when it is ill-formed, so the same table also gives the
    // expected answer of the validity check.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // The trailing three-byte characters make the backward step cross two continuation bytes. The
  // all-space text is emptied by the loop over the front, so the loop over the end must cope with
  // nothing left.
  const Case kCases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\r\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xC2\x85\xE2\x80\xA8x\xE2\x80\xAF", "x"},  // U+0085, U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(ParseDecimal, TakesDigitsUpToTheLimitAndNothingElse) {
  constexpr std::uint64_t kU64Max = UINT64_MAX;
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // 2^64 - 1 must pass and 2^64 must fail; a limit checked after the multiplication would see the
  // latter wrapped to 0. "9" with a max of 0 needs the separate test of the digit, as 0 - 9 would
  // wrap to a huge limit.
  const Case kCases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, std::nullopt},
      {"99999999999999999999", kU64Max, std::nullopt},
      {"10", 9, std::nullopt},
      {"9", 0, std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1x", 10, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " <= " + std::to_string(c.max));
    EXPECT_EQ(parse_decimal(c.text, c.max), c.value);
  }
}

TEST(ParseByteSize, TakesDigitsWithAnOptionalBinarySuffix) {
  constexpr std::uint64_t kU64Max = UINT64_MAX;
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // "1024M" meets its limit exactly, while "1G" misses its own by one byte. 17179869184 is 2^34,
  // so shifting it by 30 would wrap to 0 if the limit were not scaled first. An unknown suffix
  // such as "T" or "g" stays in the text and fails there as a non-digit.
  const Case kCases[] = {
      {"8388608", kU64Max, 8388608},
      {"512K", kU64Max, 512 * 1024},
      {"8M", kU64Max, 8 << 20},
      {"1G", kU64Max, 1 << 30},
      {"1G", (1 << 30) - 1, std::nullopt},
      {"1024M", 1 << 30, 1 << 30},
      {"0", 10, 0},
      {"16777216T", kU64Max, std::nullopt},
      {"17179869184G", kU64Max, std::nullopt},  // 2^64 bytes
      {"1g", kU64Max, std::nullopt},
      {"1 G", kU64Max, std::nullopt},
      {"G", kU64Max, std::nullopt},
      {"1GB", kU64Max, std::nullopt},
      {"", kU64Max, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_byte_size(c.text, c.max), c.value);
  }
}

TEST(IsUtf8Continuation, HoldsForTenXxxxxxBytesOnly) {
  // All 256 values are tried, because where char is signed the upper half arrives as negative
  // numbers and the function has to undo that.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    EXPECT_EQ(is_utf8_continuation(static_cast<char>(byte)),
              byte >= 0x80 && byte <= 0xBF);
  }
}

TEST(EscapeUnprintable, ControlBidiIllFormedAndBackslashBecomeHex) {
  struct Case {
    const char* name;
    // A string built with a length can hold the NUL of one case below; a bare literal would end at
    // it.
    std::string text;
    std::string escaped;
  };
  // In the forged row digits follow the line feed directly: the escape is two digits wide, so
  // "\x0A" and "0123" stay apart. The ill-formed case ends in a lead byte with nothing after it,
  // which must be escaped without reading past the end.
  const Case kCases[] = {
      {"plain", "demo-1.0_x", "demo-1.0_x"},
      {"other scripts stay", "caf\xC3\xA9 \xE6\x97\xA5",
       "caf\xC3\xA9 \xE6\x97\xA5"},
      {"a forged row", "x\n0123 finished", "x\\x0A0123 finished"},
      {"terminal sequences", "\x1B]52;c;aGk=\x07\x1B[2J\r",
       "\\x1B]52;c;aGk=\\x07\\x1B[2J\\x0D"},
      {"tab, DEL and NUL", std::string("a\tb\x7F\0", 5), "a\\x09b\\x7F\\x00"},
      {"C1",
       "\xC2\x9B"
       "31m",
       "\\xC2\\x9B31m"},
      {"right-to-left override",
       "evil\xE2\x80\xAE"
       "exe.rs",
       "evil\\xE2\\x80\\xAEexe.rs"},
      {"isolates and marks", "\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C",
       "\\xE2\\x81\\xA6\\xE2\\x80\\x8F\\xD8\\x9C"},
      {"ill-formed", "a\xFF\xC3", "a\\xFF\\xC3"},
      {"backslash, so an escape is never ambiguous", "a\\x41", "a\\x5Cx41"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_unprintable(c.text), c.escaped);
  }
}

TEST(HexEncode, TwoLowercaseDigitsPerByte) {
  // The first two bytes show that leading zeros are kept, and 0xa5 that the high half comes first.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(DurationText, WholeSecondsElseMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(duration_text(milliseconds(12000)), "12 s");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1500 ms");
  // Zero divides evenly by 1000, so it counts as whole seconds.
  EXPECT_EQ(duration_text(milliseconds(0)), "0 s");
  // The milliseconds convert implicitly to seconds held in a double, here 3.07.
  EXPECT_EQ(elapsed_text(std::chrono::milliseconds(3070)), "3.07 s");
}

}  // namespace
}  // namespace brax
