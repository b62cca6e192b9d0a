#include "client/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "client/toml_reader.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/text.h"

namespace brax {
namespace {

constexpr std::string_view kManifestPath = "Cargo.toml";
constexpr std::string_view kReadFailed = "Failed to read Cargo.toml";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string read_manifest_text() {
  FileDescriptor file(::open(kManifestPath.data(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fatal_stop(kReadFailed, describe_os_error(errno));
  Bytes contents;
  if (const int error_number = read_to_end(file.get(), contents))
    fatal_stop(kReadFailed, describe_os_error(error_number));
  std::string text(as_text(contents));
  if (!is_valid_utf8(text))
    fatal_stop(kReadFailed, "stream did not contain valid UTF-8");
  return text;
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += !is_utf8_continuation(c);
  return count;
}

// Line `number` (1-based) of `text`, without its line break; empty past the
// end.
std::string_view line_of(std::string_view text, std::size_t number) {
  for (std::size_t i = 1; i < number; ++i) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// The description on one line: line breaks and other control characters the
// library quotes from the document are shown escaped.
std::string one_line(std::string_view description) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  for (char c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

// The positioned report: the place in the text, the line with a caret run
// under the fault, and the reader's description.
std::string format_report(std::string_view text, const TomlFault& fault) {
  if (fault.line == 0) return one_line(fault.description) + "\n";
  const std::string number = std::to_string(fault.line);
  const std::string gutter(number.size() + 1, ' ');
  const std::string_view line = line_of(text, fault.line);
  const std::size_t length = count_characters(line);
  const std::size_t remaining =
      fault.column <= length ? length - fault.column + 1 : 0;
  std::size_t carets = std::min(fault.width, remaining);
  if (carets == 0) carets = 1;
  std::string report = "TOML parse error at line " + number + ", column " +
                       std::to_string(fault.column) + "\n";
  report += gutter + "|\n";
  report += number + " | ";
  report += line;
  report += "\n";
  report += gutter + "|" + std::string(fault.column, ' ') +
            std::string(carets, '^') + "\n";
  report += one_line(fault.description) + "\n";
  return report;
}

}  // namespace

std::optional<std::string> read_package_name() {
  const std::string text = read_manifest_text();
  const std::string_view trimmed = trim_white_space(text);
  // The reader skips a leading byte-order mark, yet positions in the report
  // count it as the first character of line 1.
  std::string_view document = trimmed;
  const bool has_mark = document.starts_with(kByteOrderMark);
  if (has_mark) document.remove_prefix(kByteOrderMark.size());

  TomlManifest manifest = parse_manifest_document(document);
  if (manifest.fault) {
    TomlFault fault = std::move(*manifest.fault);
    if (has_mark && fault.line == 1) ++fault.column;
    console_write(
        "Failed to parse Cargo.toml: " + format_report(trimmed, fault) + "\n");
    return std::nullopt;
  }
  if (!manifest.package_name) return "unknown";
  return std::move(manifest.package_name);
}

}  // namespace brax
