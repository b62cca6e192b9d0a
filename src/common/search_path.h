// Finding a program by name the way a shell does, over PATH. Empty entries
// are skipped: a search never looks in the current directory unasked.
#pragma once

#include <string>
#include <string_view>

namespace brax {

// The first `directory/program` that is an executable regular file, trying
// each directory of the colon-separated `directories` in order; "" when
// none is. A `program` holding a '/' is not searched for: it comes back as
// it is.
std::string search_path(std::string_view program, std::string_view directories);

// As above over the PATH environment variable (none searched when unset).
std::string search_path(std::string_view program);

}  // namespace brax
