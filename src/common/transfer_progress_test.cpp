/*
 * Checks the progress display at three levels. The wording and shortening of progress_text are
 * compared with exact strings. ProgressLine runs on a clock set by hand, so the redraw interval is
 * tested without waiting and every byte it emits is recorded. Last, progress_on_terminal works on
 * the process's real standard error, which is pointed first at /dev/null and then at a pty whose
 * other end is read back.
 */
#include "common/transfer_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brax {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(ProgressText, ShowsDoneTotalShareAndRate) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<double> rate;
    std::string_view text;
  };
  // Shares are rounded down, so 1023 of 2048 is 49% and 100% appears only when everything has
  // moved. An empty body counts as complete instead of dividing by zero. The last case, one byte
  // short of 2^64 - 1, fails if the share is computed in a way that overflows or rounds up.
  const Case kCases[] = {
      {0, 100, std::nullopt, "Up: 0 B of 100 B (0%)"},
      {1023, 2048, std::nullopt, "Up: 1023 B of 2.0 KiB (49%)"},
      {1536, 3 * kKiB, 1.0 * kMiB, "Up: 1.5 KiB of 3.0 KiB (50%), 1.0 MiB/s"},
      {55 * kMiB, 55 * kMiB, 512.0, "Up: 55.0 MiB of 55.0 MiB (100%), 512 B/s"},
      {3 * kGiB, 4 * kGiB, 2.5 * kGiB,
       "Up: 3.0 GiB of 4.0 GiB (75%), 2.5 GiB/s"},
      {5000 * kGiB, std::nullopt, std::nullopt, "Up: 5000.0 GiB"},
      {7 * kMiB + kMiB / 2, std::nullopt, 0.0, "Up: 7.5 MiB, 0 B/s"},
      {0, 0, std::nullopt, "Up: 0 B of 0 B (100%)"},
      {~std::uint64_t{0} - 1, ~std::uint64_t{0}, std::nullopt,
       "Up: 17179869184.0 GiB of 17179869184.0 GiB (99%)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(progress_text("Up", c.done, c.total, c.rate), c.text);
  }
}

TEST(ProgressText, StaysBelowTheTerminalWidth) {
  struct Case {
    std::size_t columns;
    std::optional<std::uint64_t> total;
    std::string_view text;
  };
  // Each boundary is tried from both sides. The full text has 42 characters, so it needs 43
  // columns; at 42 the rate goes, leaving 31 characters that fit down to 32 columns. At 31 only
  // "Down: 12%" is left, and at 9 columns that is cut to 8 characters. Without a total there is no
  // share to fall back on, so the size itself is cut.
  const Case kCases[] = {
      {0, 12 * kMiB, "Down: 1.5 MiB of 12.0 MiB (12%), 3.4 MiB/s"},
      {43, 12 * kMiB, "Down: 1.5 MiB of 12.0 MiB (12%), 3.4 MiB/s"},
      {42, 12 * kMiB, "Down: 1.5 MiB of 12.0 MiB (12%)"},
      {32, 12 * kMiB, "Down: 1.5 MiB of 12.0 MiB (12%)"},
      {31, 12 * kMiB, "Down: 12%"},
      {10, 12 * kMiB, "Down: 12%"},
      {9, 12 * kMiB, "Down: 12"},
      {1, 12 * kMiB, ""},
      {25, std::nullopt, "Down: 1.5 MiB, 3.4 MiB/s"},
      {24, std::nullopt, "Down: 1.5 MiB"},
      {13, std::nullopt, "Down: 1.5 Mi"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(
        progress_text("Down", kMiB + kMiB / 2, c.total, 3.4 * kMiB, c.columns),
        c.text);
  }
}

// A progress line on a scripted clock, with what reaches its terminal kept.
class LineUnderTest {
 public:
  LineUnderTest()
      : line_(
            "Up", [this] { return now_; },
            [this](std::string_view bytes) { written_.emplace_back(bytes); }) {}

  void at(int millisecond, std::uint64_t done, std::uint64_t total) {
    now_ = TimePoint(milliseconds(millisecond));
    line_.advanced(done, total);
  }
  ProgressLine& line() { return line_; }
  const std::vector<std::string>& written() const { return written_; }

 private:
  TimePoint now_;
  std::vector<std::string> written_;
  // Declared last so that it is destroyed first: its destructor may still write an erase, which
  // lands in written_.
  ProgressLine line_;
};

TEST(ProgressLine, DrawsAtOnceThenAtMostEveryIntervalAndErasesAtTheEnd) {
  LineUnderTest test;
  // The first report is drawn without a rate, as no time has passed yet. At 1100 exactly 100 ms
  // have gone by, which is enough to draw again, and the rate is (3 - 1) MiB in 0.1 s, or 20
  // MiB/s. The report at 1150 comes only 50 ms after that drawing.
  test.at(1000, kMiB, 10 * kMiB);
  test.at(1050, 2 * kMiB, 10 * kMiB);  // too soon: not drawn
  test.at(1100, 3 * kMiB, 10 * kMiB);
  test.at(1150, 4 * kMiB, 10 * kMiB);
  test.line().finished();
  test.line().finished();  // nothing left to erase
  const std::vector<std::string> kExpected = {
      "\rUp: 1.0 MiB of 10.0 MiB (10%)\x1b[K",
      "\rUp: 3.0 MiB of 10.0 MiB (30%), 20.0 MiB/s\x1b[K",
      "\r\x1b[K",
  };
  EXPECT_EQ(test.written(), kExpected);
}

TEST(ProgressLine, ErasesOnlyWhatItDrew) {
  {
    LineUnderTest never_reported;
    never_reported.line().finished();
    EXPECT_TRUE(never_reported.written().empty());
  }
  // Outlives the line below, whose destructor appends the erase that is checked after the block.
  std::vector<std::string> written;
  {
    ProgressLine line(
        "Up", [] { return TimePoint(); },
        [&](std::string_view bytes) { written.emplace_back(bytes); });
    line.advanced(1, 2);
  }  // destroyed without finished()
  const std::vector<std::string> kExpected = {"\rUp: 1 B of 2 B (50%)\x1b[K",
                                              "\r\x1b[K"};
  EXPECT_EQ(written, kExpected);
}

// Standard error pointed at another descriptor for the test's lifetime.
class StandardErrorTo {
 public:
  // Keeps a duplicate of the real standard error, because dup2 closes the descriptor it replaces.
  // `fd` stays the caller's to close.
  explicit StandardErrorTo(int fd) : saved_(::dup(STDERR_FILENO)) {
    ::dup2(fd, STDERR_FILENO);
  }
  ~StandardErrorTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// What the terminal side of a pty has received, `size` bytes or what came
// before the terminal fell silent: a pty hands bytes on asynchronously.
std::string read_from_terminal(int controller, std::size_t size) {
  std::string text;
  char buffer[256];
  while (text.size() < size) {
    pollfd ready{controller, POLLIN, 0};
    // Waits at most ten seconds per read, so a missing byte ends in a failed comparison instead of
    // a test that hangs.
    if (::poll(&ready, 1, 10000) != 1) break;
    ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(ProgressOnTerminal, OnlyATerminalGetsALine) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  {
    StandardErrorTo null(null_fd);
    EXPECT_EQ(progress_on_terminal("Up"), nullptr);
  }
  ::close(null_fd);

  int controller = -1, terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  // Raw mode turns off the terminal's output processing, so the controller receives the bytes
  // exactly as they were written.
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
  {
    StandardErrorTo pty(terminal);
    // Declared after `pty`, so it is destroyed while standard error is still the terminal, also
    // when an assertion leaves the block early.
    std::unique_ptr<TransferProgress> progress = progress_on_terminal("Up");
    ASSERT_NE(progress, nullptr);
    progress->advanced(1, 2);
    // The fatal report's erase clears the standing line, once.
    erase_progress_line();
    erase_progress_line();
    progress->finished();
  }
  // Three calls follow the drawing but only two erases: the second erase_progress_line finds
  // nothing to do, while finished() still erases the line it drew.
  const std::string kDrawnAndErasedTwice =
      "\rUp: 1 B of 2 B (50%)\x1b[K\r\x1b[K\r\x1b[K";
  EXPECT_EQ(read_from_terminal(controller, kDrawnAndErasedTwice.size()),
            kDrawnAndErasedTwice);
  ::close(terminal);
  ::close(controller);
}

}  // namespace
}  // namespace brax
