// Standard output of the client: line-buffered UTF-8 text with the fixed ANSI
// colour sequences. A failed write is a fatal stop; a closed descriptor
// swallows everything silently.
#pragma once

#include <string_view>

namespace brax {

inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kReset = "\x1b[0m";

// Appends text; everything up to the last line feed reaches the descriptor.
void console_write(std::string_view text);

// As console_write, for text that came from the server: passed through
// terminal_safe in pieces of about 64 KiB, so a large log is not copied whole.
void console_write_from_server(std::string_view text);

// Writes out whatever is pending, line feed or not.
void console_flush();

}  // namespace brax
