// Progress of a body on its way over the network (the project going up, the
// artifacts coming down), shown on standard error when that is a terminal:
// one line, redrawn in place at most ten times a second and erased when the
// body has moved, so standard output, the transcript, never sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brax {

// What an exchange tells about one body while it moves.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;

  // `done` bytes of the body have moved so far; `total` is its length when
  // the exchange knows it (a chunked reply does not announce one).
  virtual void advanced(std::uint64_t done,
                        std::optional<std::uint64_t> total) = 0;

  // The body has moved completely: whatever was shown goes.
  virtual void finished() = 0;
};

// A progress line for the body named `label` ("Uploading"), drawn on
// standard error; nothing (null) when standard error is not a terminal.
std::unique_ptr<TransferProgress> progress_on_terminal(std::string label);

// Erases the progress line if one is on the terminal, so the next text
// written to it starts a clean line. The fatal report calls it first.
void erase_progress_line();

// The text of a progress line: "<label>: <done> of <total> (<n>%)" with
// ", <rate>/s" when a rate is known; without a total, "<label>: <done>".
// Sizes in B, KiB, MiB or GiB. With `columns` (the terminal's width; 0 when
// unknown) the text stays below it, one column kept free so the cursor never
// wraps: the rate goes first, then the sizes ("<label>: <n>%"), and what is
// still too long is cut.
std::string progress_text(std::string_view label, std::uint64_t done,
                          std::optional<std::uint64_t> total,
                          std::optional<double> bytes_per_second,
                          std::size_t columns = 0);

// The display behind progress_on_terminal, with its clock, its terminal and
// the terminal's width (asked at every drawing, as a window may be resized;
// no function, or 0, for a width unknown) as parameters. It draws at the first
// report, then again when kRedrawInterval has passed since the last drawing;
// every drawing goes to `terminal` as "\r", the text and an erase to the end of
// the line. At finished() or destruction a drawn line is erased with "\r" and
// an erase of the line. The rate counts from the first report on.
class ProgressLine final : public TransferProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Terminal = std::function<void(std::string_view bytes)>;
  using Columns = std::function<std::size_t()>;

  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  ProgressLine(std::string label, Clock clock, Terminal terminal,
               Columns columns = nullptr);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void advanced(std::uint64_t done,
                std::optional<std::uint64_t> total) override;
  void finished() override;

 private:
  std::string label_;
  Clock clock_;
  Terminal terminal_;
  Columns columns_;
  bool started_ = false;
  bool shown_ = false;
  std::chrono::steady_clock::time_point first_report_;
  std::uint64_t first_done_ = 0;
  std::chrono::steady_clock::time_point last_drawing_;
};

}  // namespace brax
