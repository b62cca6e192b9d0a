// Entry names as the ZIP format stores them turned into UTF-8 text: code page
// 437 or UTF-8 by the header's flag, or the Info-ZIP Unicode Path extra field
// when it belongs to the name beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace brax {

// The UTF-8 name of an entry whose header holds `raw_name`, `flags` and the
// extra fields `extra`. A Unicode Path field (version 1, CRC-32 of `raw_name`
// matching) wins; otherwise the name is UTF-8 when bit 11 of `flags` is set
// (ill-formed sequences become U+FFFD) and code page 437 when it is clear.
std::string decode_entry_name(ByteView raw_name, std::uint16_t flags,
                              ByteView extra);

// The data of the first extra field with `id` in `extra`, or nothing when there
// is none or the fields are malformed.
std::optional<ByteView> find_extra_field(ByteView extra, std::uint16_t id);

}  // namespace brax
