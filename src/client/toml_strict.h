// The checks that hold the TOML library to TOML 1.1.0 where it is more
// lenient: bare keys beyond A-Z a-z 0-9 _ -, hexadecimal floats, and the
// characters it drops after a line-ending backslash.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "client/toml_reader.h"

namespace brax {

// Scans a document that the library has already accepted (so its strings,
// brackets and comments are well formed) and returns the first construct
// TOML 1.1.0 does not allow. Otherwise appends to `continuation_starts` the
// byte offset of each non-ASCII character that starts the text after a
// line-ending backslash in a multi-line basic string: TOML keeps those
// characters, the library drops white-space-like ones.
std::optional<TomlFault> find_lenient_construct(
    std::string_view document, std::vector<std::size_t>* continuation_starts);

}  // namespace brax
