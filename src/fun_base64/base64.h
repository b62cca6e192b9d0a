// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding) for the
// payloads that travel inside JSON: encoding always pads, decoding accepts
// only the canonical padded form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace brax {

// Returns the padded Base64 text of `bytes`. Stops the process with
// "integer overflow when calculating buffer size" when the text's length
// would not fit in size_t.
std::string base64_encode(ByteView bytes);

// Appends the Base64 text of `bytes` to `out`, growing `out` once to hold it
// and `reserve_after` more bytes, so a JSON body can be built around a large
// payload without a second copy of its text. Same overflow stop as above.
void base64_encode_append(ByteView bytes, std::string& out,
                          std::size_t reserve_after = 0);

// Appends to `out` the Base64 text of a byte stream handed over in pieces:
// the same text base64_encode gives for the pieces joined, without the joined
// bytes ever being held. Room for the text of `total` bytes and
// `reserve_after` more is reserved at once (same overflow stop as above), so
// `out` never regrows. finish() writes the last group with its padding.
class Base64Appender {
 public:
  Base64Appender(std::string& out, std::uint64_t total,
                 std::size_t reserve_after = 0);
  Base64Appender(const Base64Appender&) = delete;
  Base64Appender& operator=(const Base64Appender&) = delete;

  void append(ByteView bytes);
  void finish();

 private:
  std::string& out_;
  std::uint8_t carried_[2] = {};  // a group's first bytes, its rest to come
  std::size_t carried_size_ = 0;
};

// Decodes strictly. On malformed text returns nothing and sets *error to one
// of InvalidByte(offset, byte), InvalidLength(n), InvalidLastSymbol(offset,
// byte) or InvalidPadding.
std::optional<Bytes> base64_decode_checked(std::string_view text,
                                           std::string* error);

// Decodes strictly; malformed text stops the process with
// "Failed to decode Base64 data: <error>".
Bytes base64_decode(std::string_view text);

// Decodes `text`, which lies inside `buffer`, into the buffer itself from its
// start and returns the buffer holding just the decoded bytes: a payload of
// many megabytes needs no second buffer. Malformed text stops the process as
// above.
Bytes base64_decode_in_place(Bytes buffer, std::string_view text);

}  // namespace brax
