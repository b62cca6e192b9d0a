/*
 * Scans a TOML text once, left to right, for forms to refuse beyond what the library refuses: bare
 * keys outside the ASCII set, hexadecimal numbers with a fraction or exponent, and non-ASCII
 * characters in unquoted values. A stack of open containers and an expect-key flag tell keys from
 * values. It does not check the grammar as a whole, so it should run on text the library has
 * already accepted.
 */
#include "client/toml_strict.h"

#include <string>

#include "common/text.h"

namespace brax {
namespace {

enum class Container { kArray, kInlineTable };

bool is_ascii_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A space ends a value too, so a date and time parted by a space are scanned as two values, which
// does no harm here.
bool is_value_end(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' ||
         c == ']' || c == '}' || c == '#';
}

// The whole character (all its UTF-8 bytes) that starts at `at`.
std::string_view character_at(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && is_utf8_continuation(text[end])) ++end;
  return text.substr(at, end - at);
}

TomlFault fault_at(std::string_view text, std::size_t at, std::size_t width,
                   std::string description) {
  TomlFault fault;
  fault.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++fault.line;
      line_start = i + 1;
    }
  }
  fault.column = 1;
  // Continuation bytes add nothing, so columns count characters: in "hél" the "l" at byte offset 3
  // gets column 3.
  for (std::size_t i = line_start; i < at; ++i)
    fault.column += !is_utf8_continuation(text[i]);
  fault.width = width;
  fault.description = std::move(description);
  return fault;
}

// Returns the offset just past the string that opens at `at`. Strings are
// skipped whole because anything may appear inside them.
std::size_t skip_string(std::string_view text, std::size_t at,
                        std::vector<std::size_t>* continuation_starts) {
  const char quote = text[at];
  const bool basic = quote == '"';
  std::size_t i = at + 1;
  // An empty string "" also lands here: the loop stops at once and the result is at + 2.
  if (text.substr(at, 3) != std::string(3, quote)) {
    // In a basic string a backslash takes the next character with it, so \" does not close the
    // string; in a literal string it is ordinary text.
    while (i < text.size() && text[i] != quote)
      i += (basic && text[i] == '\\') ? 2 : 1;
    return i + 1;
  }
  i = at + 3;
  while (i < text.size()) {
    if (text[i] == quote) {
      // Up to two quotes may sit right before the closing delimiter.
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == quote) ++run;
      i += run;
      // A run of five quotes is two of content plus the delimiter, and all five are consumed. A
      // run of one or two is content.
      if (run >= 3) return i;
      continue;
    }
    if (!basic || text[i] != '\\') {
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    const bool line_ending =
        next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                               text[next] == '\r' || text[next] == '\n');
    if (!line_ending) {
      i = next + 1;  // an escape; any hex digits after it are plain ASCII
      continue;
    }
    // A line-ending backslash trims spaces, tabs and line breaks only.
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                  text[next] == '\r' || text[next] == '\n'))
      ++next;
    // Offsets are added in ascending order, as escape_characters needs.
    if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80)
      continuation_starts->push_back(next);
    i = next;
  }
  return i;
}

}  // namespace

std::optional<TomlFault> find_lenient_construct(
    std::string_view text, std::vector<std::size_t>* continuation_starts) {
  std::vector<Container> open;
  bool expect_key = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      // Inside a container a line break changes nothing; the last comma, bracket or '=' still
      // decides.
      if (open.empty()) expect_key = true;
      ++i;
    } else if (c == '#') {
      // Stops on the line break so that the branch above sees it. Without one, find gives npos,
      // which ends the loop.
      i = text.find('\n', i);
    } else if (c == '"' || c == '\'') {
      // Serves quoted keys and string values alike; the flag stays as it was, so a quoted key may
      // hold any character.
      i = skip_string(text, i, continuation_starts);
    } else if (c == '{') {
      open.push_back(Container::kInlineTable);
      expect_key = true;
      ++i;
    } else if (!open.empty() && (c == ']' || c == '}')) {
      open.pop_back();
      // The closed container was itself a value, so no key can follow until a comma or line break.
      expect_key = false;
      ++i;
    } else if (c == ',') {
      // In {a = [1, 2], b = 3} the first comma has an array on top and leads to a value; the
      // second has the inline table and leads to a key.
      expect_key = !open.empty() && open.back() == Container::kInlineTable;
      ++i;
    } else if (expect_key) {
      // Outside inline tables and arrays, '[' and ']' frame table headers.
      if (c == '=') {
        expect_key = false;
      } else if (!is_ascii_bare_key_char(c) && c != '.' &&
                 !(open.empty() && (c == '[' || c == ']'))) {
        return fault_at(text, i, 1,
                        "Error while parsing key: bare keys may only hold "
                        "A-Z, a-z, 0-9, '_' and '-', saw '" +
                            std::string(character_at(text, i)) + "'");
      }
      i += character_at(text, i).size();
    } else if (c == '[') {
      open.push_back(Container::kArray);
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_value_end(text[end])) ++end;
      std::string_view value = text.substr(i, end - i);
      std::string_view digits = value;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        digits.remove_prefix(1);
      // The sign is already stripped, so -0x1.8p1 is caught as well; the reported width of 8
      // includes the sign.
      if (digits.starts_with("0x") &&
          digits.find_first_of(".pP") != std::string_view::npos) {
        return fault_at(text, i, value.size(),
                        "Error while parsing value: hexadecimal "
                        "floating-point numbers are not allowed");
      }
      for (std::size_t k = i; k < end; ++k) {
        if (static_cast<unsigned char>(text[k]) >= 0x80)
          return fault_at(text, k, 1,
                          "Error while parsing value: unexpected character '" +
                              std::string(character_at(text, k)) + "'");
      }
      // A stray closing bracket gives an empty value; stepping one byte keeps the loop moving.
      i = end > i ? end : i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace brax
