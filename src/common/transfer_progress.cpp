#include "common/transfer_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace brax {
namespace {

constexpr std::string_view kEraseToLineEnd = "\x1b[K";
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Set while a drawn line stands on standard error, for erase_progress_line.
bool line_on_terminal = false;

// Progress is only decoration: a terminal that takes no more is not a reason
// to stop the run, so failures are dropped.
void write_to_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The terminal of the real display: anything but the erase leaves a line
// standing.
void draw_on_standard_error(std::string_view bytes) {
  write_to_standard_error(bytes);
  line_on_terminal = bytes != kEraseLine;
}

// The width of the terminal on standard error, 0 when it does not say.
std::size_t standard_error_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string format_size(double bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  if (bytes < 1024)
    return std::to_string(static_cast<std::uint64_t>(bytes)) + " B";
  const char* unit = kUnits[0];
  bytes /= 1024;
  for (std::size_t i = 1; i < std::size(kUnits) && bytes >= 1024; ++i) {
    bytes /= 1024;
    unit = kUnits[i];
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, unit);
  return text;
}

}  // namespace

std::unique_ptr<TransferProgress> progress_on_terminal(std::string label) {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<ProgressLine>(
      std::move(label), std::chrono::steady_clock::now, draw_on_standard_error,
      standard_error_columns);
}

void erase_progress_line() {
  if (!line_on_terminal) return;
  draw_on_standard_error(kEraseLine);
}

std::string progress_text(std::string_view label, std::uint64_t done,
                          std::optional<std::uint64_t> total,
                          std::optional<double> bytes_per_second,
                          std::size_t columns) {
  const std::string head = std::string(label) + ": ";
  std::string share;
  std::string text = head + format_size(static_cast<double>(done));
  if (total) {
    std::uint64_t percent = 100;
    if (done < *total) {
      // done * 100 would overflow only for bodies of exabytes; 100% is kept
      // for a body that is complete.
      percent = std::min<std::uint64_t>(99, done <= UINT64_MAX / 100
                                                ? done * 100 / *total
                                                : done / (*total / 100));
    }
    share = std::to_string(percent) + "%";
    text +=
        " of " + format_size(static_cast<double>(*total)) + " (" + share + ")";
  }
  // The texts are ASCII: a byte is a column.
  const std::size_t fits = columns > 0 ? columns - 1 : SIZE_MAX;
  if (bytes_per_second) {
    std::string with_rate = text + ", " + format_size(*bytes_per_second) + "/s";
    if (with_rate.size() <= fits) return with_rate;
  }
  if (text.size() > fits && !share.empty()) text = head + share;
  if (text.size() > fits) text.resize(fits);
  return text;
}

ProgressLine::ProgressLine(std::string label, Clock clock, Terminal terminal,
                           Columns columns)
    : label_(std::move(label)),
      clock_(std::move(clock)),
      terminal_(std::move(terminal)),
      columns_(std::move(columns)) {}

ProgressLine::~ProgressLine() { finished(); }

void ProgressLine::advanced(std::uint64_t done,
                            std::optional<std::uint64_t> total) {
  const auto now = clock_();
  if (!started_) {
    started_ = true;
    first_report_ = now;
    first_done_ = done;
  } else if (now - last_drawing_ < kRedrawInterval) {
    return;
  }
  last_drawing_ = now;
  std::optional<double> rate;
  const std::chrono::duration<double> elapsed = now - first_report_;
  if (elapsed.count() > 0)
    rate = static_cast<double>(done - first_done_) / elapsed.count();
  std::string line = "\r";
  line += progress_text(label_, done, total, rate, columns_ ? columns_() : 0);
  line += kEraseToLineEnd;
  terminal_(line);
  shown_ = true;
}

void ProgressLine::finished() {
  if (!shown_) return;
  terminal_(kEraseLine);
  shown_ = false;
}

}  // namespace brax
