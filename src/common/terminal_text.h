// Text from the server on its way to a terminal. A build tool's colours stay;
// every other control character is shown in a visible, harmless form, so a
// reply cannot write the clipboard (OSC 52), set the title, clear the screen
// or move the cursor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brax {

// `text` (well-formed UTF-8) with line feed, tab, carriage return and SGR
// sequences (ESC "[" digits and semicolons "m") kept; every other C0 control
// character and DEL in caret notation ("^[" for ESC, "^?" for DEL), and
// every C1 control character (U+0080..U+009F) as U+FFFD.
std::string terminal_safe(std::string_view text);

// A place at or before `near` (and after 0 when `near` is) where `text` can
// be cut into pieces for terminal_safe without changing the result: not
// inside a character, nor inside an SGR sequence of up to 32 bytes.
std::size_t terminal_safe_cut(std::string_view text, std::size_t near);

}  // namespace brax
