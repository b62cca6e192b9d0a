/*
 * Keeps the unfinished line in one process-wide string and hands finished text to the descriptor
 * with write(2), bypassing stdio buffers. Server text is made terminal-safe piece by piece and
 * then takes the same path as the rest. The string has no lock, so calls from several threads need
 * outside coordination.
 */
#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fatal.h"
#include "common/terminal_text.h"

namespace brax {
namespace {

std::string& pending_output() {
  static std::string pending;
  return pending;
}

void write_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // A closed standard output is not an error: the text goes nowhere.
    if (written < 0 && errno == EBADF) return;
    if (written < 0)
      fatal_stop_errno("Failed to write to standard output", errno);
    if (written == 0)
      fatal_stop("Failed to write to standard output", "no bytes taken");
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void console_write(std::string_view text) {
  std::string& pending = pending_output();
  std::size_t last_line_feed = text.rfind('\n');
  if (last_line_feed == std::string_view::npos) {
    pending += text;
    return;
  }
  pending += text.substr(0, last_line_feed + 1);
  // Pending is cut down to the unfinished tail before the write: with "ab" pending, "c\nd" writes
  // "abc\n" and keeps "d".
  std::string ready;
  ready.swap(pending);
  pending.assign(text.substr(last_line_feed + 1));
  write_out(ready);
}

void console_write_from_server(std::string_view text) {
  constexpr std::size_t kPieceSize = 64 * 1024;
  while (!text.empty()) {
    std::size_t cut = terminal_safe_cut(text, kPieceSize);
    console_write(terminal_safe(text.substr(0, cut)));
    text.remove_prefix(cut);
  }
}

void console_flush() {
  std::string ready;
  ready.swap(pending_output());
  write_out(ready);
}

}  // namespace brax
