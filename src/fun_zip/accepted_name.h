// The rule that keeps every file the unpacker writes inside its destination
// directory, whatever names the archive carries.
#pragma once

#include <string_view>

namespace brax {

// True when `name` holds no NUL, does not begin with "/", and, reading its
// "/"-separated components left to right, its ".." components never climb
// above the starting level. Empty components and "." stay on the same level.
bool is_accepted_name(std::string_view name);

// True when `name` ends with "/" or a backslash: the entry stands for a
// directory.
bool is_directory_name(std::string_view name);

}  // namespace brax
