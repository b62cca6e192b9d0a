// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding) for the
// payloads that travel inside JSON: encoding always pads, decoding accepts
// only the canonical padded form.
#pragma once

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

// Decodes strictly. On malformed text returns nothing and sets *error to one
// of InvalidByte(offset, byte), InvalidLength(n), InvalidLastSymbol(offset,
// byte) or InvalidPadding.
std::optional<Bytes> base64_decode_checked(std::string_view text,
                                           std::string* error);

// Decodes strictly; malformed text stops the process with
// "Failed to decode Base64 data: <error>".
Bytes base64_decode(std::string_view text);

}  // namespace brax
