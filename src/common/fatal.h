// The one way the program gives up: a report on standard error, then abort()
// (or, for a daemon's start-up, an exit status). Every module calls these
// where it detects a failure; nothing hands errors back up through layers
// that cannot act on them.
#pragma once

#include <string>
#include <string_view>

namespace brax {

// Text for failures that have no message of their own.
inline constexpr std::string_view kUnexpectedFailure =
    "Unexpected failure of an operation";

// Names the program in the report ("brax_client" unless set). Call once at
// start, before other threads run; `name` must outlive the process.
void set_program_name(std::string_view name);

// The name set by set_program_name.
std::string_view program_name();

// How a fatal stop ends the process: 0 (the default) through abort(), any
// other value as that exit status, with no clean-up. A service refusing to
// start exits with 1, so its service manager records a failure, not a crash
// with a core dump. Set from one thread before others run.
void set_fatal_exit_status(int status);
int fatal_exit_status();

// Writes "brax_client: <message>\n" to standard error and aborts (see
// set_fatal_exit_status).
[[noreturn]] void fatal_stop(std::string_view message);

// Writes "brax_client: <message>: <cause>\n" to standard error and aborts.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view cause);

// As above, with a second line "hint: <hint>" that tells the user what is
// likely behind the failure and how to fix it.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view cause,
                             std::string_view hint);

// As above, with the cause described from an errno value.
[[noreturn]] void fatal_stop_errno(std::string_view message, int error_number);

// "<strerror text> (os error <number>)".
std::string describe_os_error(int error_number);

}  // namespace brax
