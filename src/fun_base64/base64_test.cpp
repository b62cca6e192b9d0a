/*
 * Pins down the Base64 codec from both directions. Fixed tables give the exact text, bytes or
 * error for chosen inputs, and verify_round_trip sends larger inputs through encoding and then
 * through the checked, the stopping and the in-place decoder. Base64Appender is held to the output
 * of base64_encode for the same bytes, so the encoder's own tables vouch for both. Random inputs
 * use fixed seeds, so a failure can be repeated.
 */
#include "fun_base64/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fun_base64/encoded_length.h"

namespace brax {
namespace {

Bytes bytes_of(std::string_view text) {
  ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// Encodes, checks the length and alphabet of the text, decodes it back.
void verify_round_trip(const Bytes& input) {
  std::string text = base64_encode(input);
  // Every started group of three bytes costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  ASSERT_EQ(text.size(), (input.size() + 2) / 3 * 4);
  ASSERT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                   "opqrstuvwxyz0123456789+/="),
            std::string::npos);
  std::string error;
  std::optional<Bytes> decoded = base64_decode_checked(text, &error);
  ASSERT_TRUE(decoded.has_value()) << error;
  ASSERT_EQ(*decoded, input);
  ASSERT_EQ(base64_decode(text), input);
  // In place: the text inside a larger buffer, as in a reply body.
  const std::string framed = "{\"zip\":\"" + text + "\"}";
  Bytes buffer(as_bytes(framed).begin(), as_bytes(framed).end());
  // The view must point into `buffer`, not into `framed`, since the decoder writes over the
  // storage it reads from. Adding 2 to the colon's position skips the colon and the opening quote.
  const std::string_view inside =
      as_text(buffer).substr(framed.find(':') + 2, text.size());
  ASSERT_EQ(base64_decode_in_place(std::move(buffer), inside), input);
}

TEST(Base64Encode, KnownTexts) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // The row with 0xFB 0xFF reaches both symbols after the digits: its bits split into 62, 63 and
  // 60, giving "+", "/" and "8". The zero bytes need an explicit length, as a view made from the
  // bare literal would end at the first of them.
  const Case kCases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
      {"\xFF\xFF\xFF", "////"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.text);
  }
}

TEST(Base64Encode, AppendKeepsWhatIsThere) {
  std::string body = "{\"zip\":\"";
  // Seven bytes become twelve characters, and the 2 reserves room for the closing quote and brace
  // added next.
  base64_encode_append(as_bytes("foobar!"), body, 2);
  body += "\"}";
  EXPECT_EQ(body, "{\"zip\":\"Zm9vYmFyIQ==\"}");
}

TEST(Base64EncodedLength, StopsOnlyWhereTheSizeTypeEnds) {
  struct Case {
    // A 32-bit size type brings the overflow within reach of a test on any platform. 0xBFFFFFFD
    // bytes are 0x3FFFFFFF whole groups and give 0xFFFFFFFC characters; one more byte starts
    // another group, whose text would end at 2^32.
    std::uint32_t bytes;
    bool fits;
    std::uint32_t length;
  };
  // For a 32-bit size type the last input that fits is 3 * 0x3FFFFFFF bytes.
  const Case kCases[] = {
      {0, true, 0},
      {1, true, 4},
      {3, true, 4},
      {4, true, 8},
      {0xBFFFFFFD, true, 0xFFFFFFFC},
      {0xBFFFFFFE, false, 0},
      {0xFFFFFFFF, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    std::uint32_t length = 0;
    EXPECT_EQ(base64_encoded_length(c.bytes, &length), c.fits);
    if (c.fits) {
      EXPECT_EQ(length, c.length);
    }
  }
  // The input that was refused with 32 bits fits with 64, where the same limit returns at the top
  // of the wider range.
  std::uint64_t length = 0;
  EXPECT_TRUE(base64_encoded_length(std::uint64_t{0xBFFFFFFE}, &length));
  EXPECT_EQ(length, 0x100000000u);
  EXPECT_TRUE(base64_encoded_length(0xBFFFFFFFFFFFFFFDu, &length));
  EXPECT_EQ(length, 0xFFFFFFFFFFFFFFFCu);
  EXPECT_FALSE(base64_encoded_length(0xBFFFFFFFFFFFFFFEu, &length));
}

TEST(Base64Decode, KnownTexts) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case kCases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmE=", "fooba"},
      {"+/8=", "\xFB\xFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    std::string error;
    std::optional<Bytes> decoded = base64_decode_checked(c.text, &error);
    ASSERT_TRUE(decoded.has_value()) << error;
    EXPECT_EQ(*decoded, bytes_of(c.bytes));
  }
}

TEST(Base64Decode, RejectsNonCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Many rows fix the order of the checks as well as the error. "QR=" fails on its padding before
  // the stray low bit of "R" (17) is looked at; only "QR==" gets as far as InvalidLastSymbol. In
  // "QQ===" the lone last byte is a pad, which the first check lets through, so the body "QQ=="
  // fails at offset 2. In "QQ= " the pad is blamed, not the space after it.
  const Case kCases[] = {
      {"QQ", "InvalidPadding"},
      {"QUI", "InvalidPadding"},
      {"QQ=", "InvalidPadding"},
      {"QUJDQQ", "InvalidPadding"},
      {"QR=", "InvalidPadding"},
      {"QR==", "InvalidLastSymbol(1, 82)"},
      {"QUJ=", "InvalidLastSymbol(2, 74)"},
      {"QUJDQR==", "InvalidLastSymbol(5, 82)"},
      {"QUJD\n", "InvalidByte(4, 10)"},
      {"QUJDQUJDQUJD\n", "InvalidByte(12, 10)"},
      {"QUJD QUJD", "InvalidByte(4, 32)"},
      {"QUJDQU*D", "InvalidByte(6, 42)"},
      {"QUJD\xC3\xA9QQ", "InvalidByte(4, 195)"},
      {"QQ= ", "InvalidByte(2, 61)"},
      {"Q", "InvalidLength(1)"},
      {"QUJDQ", "InvalidLength(5)"},
      {"=QUJ", "InvalidByte(0, 61)"},
      {"Q=QU", "InvalidByte(1, 61)"},
      {"QQ===", "InvalidByte(2, 61)"},
      {"QUJD=", "InvalidByte(4, 61)"},
      {"QQ=A", "InvalidByte(2, 61)"},
      {"QQ-_", "InvalidByte(2, 45)"},
      {"QUJD_", "InvalidByte(4, 95)"},
      // A bad lone last byte is reported first, then the body, then the
      // final piece.
      {"QU JQUJD\n", "InvalidByte(8, 10)"},
      {"QU=DQQ=A", "InvalidByte(2, 61)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    std::string error;
    EXPECT_FALSE(base64_decode_checked(c.text, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

TEST(Base64Decode, OnlyUnusedBitsOfZeroAreAccepted) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One byte fills 8 of the 12 bits in two symbols, so the last symbol's low four must be zero:
  // only the values 0, 16, 32 and 48 pass. Two bytes fill 16 of 18 bits, so every multiple of 4
  // passes.
  for (std::size_t value = 0; value < 64; ++value) {
    SCOPED_TRACE(value);
    std::string one_byte = std::string("Q") + alphabet[value] + "==";
    std::string two_bytes = std::string("QU") + alphabet[value] + "=";
    std::string error;
    EXPECT_EQ(base64_decode_checked(one_byte, &error).has_value(),
              (value & 0x0F) == 0);
    EXPECT_EQ(base64_decode_checked(two_bytes, &error).has_value(),
              (value & 0x03) == 0);
  }
}

TEST(Base64DecodeDeathTest, MalformedTextStopsTheProcess) {
  EXPECT_DEATH(base64_decode("QQ"),
               "Failed to decode Base64 data: InvalidPadding");
  // In place the offset still counts from the text's start, after the
  // groups before it have been decoded over the buffer.
  const std::string framed = "[QUJDQUJDQU*D]";
  Bytes buffer(as_bytes(framed).begin(), as_bytes(framed).end());
  const std::string_view text = as_text(buffer).substr(1, framed.size() - 2);
  EXPECT_DEATH(base64_decode_in_place(std::move(buffer), text),
               "Failed to decode Base64 data: InvalidByte\\(10, 42\\)");
}

// Whatever the cut into pieces, the text is that of the bytes joined: groups
// straddling pieces of one and two bytes, empty pieces, and pieces longer
// than the appender's chunk.
TEST(Base64Appender, GivesTheTextOfThePiecesJoined) {
  std::mt19937 random(20261215);
  Bytes input(10000);
  for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> cuts;  // piece lengths; the rest is one piece
  };
  // In the last row, 3073 bytes fill one chunk of 3072 and leave one byte carried; the next piece
  // makes it two. The first of the 4000 bytes completes that group, and the other 3999 divide
  // evenly by three, so nothing is carried into the piece of two.
  const Case kCases[] = {
      {"nothing", 0, {}},
      {"nothing in pieces", 0, {0, 0}},
      {"one byte at a time", 7, {1, 1, 1, 1, 1, 1}},
      {"pairs", 8, {2, 2, 2}},
      {"an empty piece inside a group", 5, {1, 0, 1, 2}},
      {"one whole piece", 10000, {}},
      {"long pieces off the group grid", 10000, {3073, 1, 4000, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ByteView whole = ByteView(input).first(c.size);
    std::string text = "[";
    Base64Appender appender(text, whole.size(), 1);
    // Taken after the constructor has reserved room for the text and for the one closing bracket,
    // so any later growth shows up as a changed capacity.
    const std::size_t capacity = text.capacity();
    ByteView rest = whole;
    for (std::size_t cut : c.cuts) {
      appender.append(rest.first(cut));
      rest = rest.subspan(cut);
    }
    appender.append(rest);
    appender.finish();
    text += ']';
    EXPECT_EQ(text, "[" + base64_encode(whole) + "]");
    EXPECT_EQ(text.capacity(), capacity);  // reserved once, never regrown
  }
}

TEST(Base64RoundTrip, EveryByteValueAndEveryLengthModThree) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  // Prefixes of every length cover each byte in each position of a group.
  for (std::size_t length = 0; length <= all.size(); ++length) {
    // An assertion that fails in verify_round_trip leaves only that helper and the loop goes on,
    // so the trace is what names the length.
    SCOPED_TRACE(length);
    verify_round_trip(Bytes(all.begin(), all.begin() + length));
  }
}

TEST(Base64RoundTrip, RandomBuffers) {
  std::mt19937 random(20240607);
  // These sizes leave remainders of 1, 2, 1 and 1 when divided by three, so each text ends in a
  // padded group after a long run of whole ones.
  for (std::size_t size : {1000u, 4097u, 65536u, 300001u}) {
    SCOPED_TRACE(size);
    Bytes buffer(size);
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>(random());
    verify_round_trip(buffer);
  }
}

}  // namespace
}  // namespace brax
