// SHA-256 for the server, as lowercase hex: of bytes in memory (crate
// checksums, project fingerprints), of a file read through its descriptor
// (source times), and keyed as HMAC-SHA256 (cache entry names). These run
// inside requests and builds, so a failure comes back as no value, never as
// a stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace brax::server {

// The SHA-256 of `bytes`: 64 hex digits, or nothing when OpenSSL fails.
std::optional<std::string> sha256_hex(ByteView bytes);

// The SHA-256 of what the open file `fd` holds from its position to its end.
// Nothing when it cannot be read or digested, with the reason in `reason`.
std::optional<std::string> file_sha256_hex(int fd, std::string* reason);

// HMAC-SHA256 of `text` under `key`: 64 hex digits, or nothing when OpenSSL
// fails.
std::optional<std::string> hmac_sha256_hex(std::string_view key,
                                           std::string_view text);

}  // namespace brax::server
