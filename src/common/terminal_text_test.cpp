/*
 * Checks the rewrite against a table of inputs, then checks that splitting a text first makes no
 * difference to the result. The second test works as a streaming caller would: cut, rewrite the
 * piece, drop it and go on with the rest.
 */
#include "common/terminal_text.h"

#include <gtest/gtest.h>

namespace brax {
namespace {

TEST(TerminalSafe, KeepsTextAndColoursAndShowsOtherControls) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view shown;
  };
  const Case kCases[] = {
      {"plain text and line ends", "a\tb\r\nc\xC3\xA9\n",
       "a\tb\r\nc\xC3\xA9\n"},
      {"colours", "\x1b[1;32mok\x1b[0m \x1b[m", "\x1b[1;32mok\x1b[0m \x1b[m"},
      {"clipboard write", "\x1b]52;c;aGk=\x07", "^[]52;c;aGk=^G"},
      {"title and screen clear", "\x1b]0;t\x1b\\\x1b[2J\x1b[H",
       "^[]0;t^[\\^[[2J^[[H"},
      {"cursor move", "\x1b[10;1Hx", "^[[10;1Hx"},
      {"unfinished colour", "\x1b[31", "^[[31"},
      {"NUL, backspace, DEL", std::string_view("\0\b\x7f", 3), "^@^H^?"},
      {"C1 controls",
       "\xC2\x9B"
       "2J\xC2\x85\xC2\xA0",
       "\xEF\xBF\xBD"
       "2J\xEF\xBF\xBD\xC2\xA0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe(c.text), c.shown);
  }
}

// Cutting anywhere near a character or a colour gives the same result as
// taking the text whole.
TEST(TerminalSafeCut, PiecesGiveTheWholeResult) {
  const std::string text =
      "ab\xC3\xA9\x1b[1;31mred\x1b[0m\xE2\x82\xAC\x1b]52;c;x\x07\xC2\x9B";
  // Starts at 1, which is shorter than the characters and colours in the text, so the cut also has
  // to move forward past them.
  for (std::size_t near = 1; near <= text.size(); ++near) {
    SCOPED_TRACE(near);
    std::string_view rest = text;
    std::string pieces;
    while (!rest.empty()) {
      std::size_t cut = terminal_safe_cut(rest, near);
      // A cut of 0 would remove nothing and the loop would never end, so the test must stop here.
      ASSERT_GT(cut, 0u);
      pieces += terminal_safe(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    EXPECT_EQ(pieces, terminal_safe(text));
  }
}

}  // namespace
}  // namespace brax
