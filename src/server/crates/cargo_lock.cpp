/*
 * Turns the text of a lock into a list of LockedCrate entries, or stops at the first fault with a
 * one-line reason. read_cargo_lock drives a Reader, a cursor that moves forward over the text, and
 * each turn of its loop takes one table header or one key with its value. A package is complete
 * only when the next header or the end of the text arrives; finish_package then checks it and sets
 * its origin. Checksums from a `[metadata]` table are collected on the side and joined to their
 * packages after the loop, so the order of the tables does not matter.
 */
#include "server/crates/cargo_lock.h"

#include <algorithm>
#include <map>

namespace brax::server {
namespace {

// crate_origin compares these with the whole source string, so even a missing trailing slash makes
// a source count as another registry.
constexpr std::string_view kCratesIoSources[] = {
    "registry+https://github.com/rust-lang/crates.io-index",
    "sparse+https://index.crates.io/"};

// A lock's value: a string, or an array of strings; integers are kept as
// their text (only `version` at the top has one).
struct Value {
  // Holds exactly one element when `array` is false, which is what makes strings.front() valid for
  // such a value; an array may be empty.
  std::vector<std::string> strings;
  bool array = false;
};

// The ranges are spelled out so that the result depends on no locale and bytes of 0x80 and above
// are refused. Without '.' and '/' in the set, a name cannot act as a path. 64 characters pass, 65
// do not.
bool is_crate_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Checks the characters, not the grammar of a version: "1.0.0-rc.1+b2" passes, and so does "1..2".
// The leading digit rules out ".." and text that starts with '-'.
bool is_version(std::string_view version) {
  return !version.empty() && version.size() <= 128 && version.front() >= '0' &&
         version.front() <= '9' &&
         std::all_of(version.begin(), version.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
         });
}

// SHA-256 has 32 bytes, hence 64 digits. Uppercase hex is refused, so a digest has just one
// accepted spelling.
bool is_checksum(std::string_view checksum) {
  return checksum.size() == 64 &&
         std::all_of(checksum.begin(), checksum.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads the lock one token at a time, keeping the line for messages.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t line() const { return line_; }
  bool at_end() const { return at_ >= text_.size(); }

  // Skips spaces and tabs, and a comment up to the end of the line.
  void skip_blank() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
      ++at_;
    // Stops in front of the '\n' rather than behind it, so that the caller consuming the line end
    // can also count it.
    if (at_ < text_.size() && text_[at_] == '#')
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // Skips blanks, comments and line ends.
  void skip_lines() {
    for (;;) {
      skip_blank();
      // A '\r' is passed over only as part of "\r\n". A lone one stays where it is and makes the
      // parse of the next token fail.
      if (at_ < text_.size() && text_[at_] == '\r' && at_ + 1 < text_.size() &&
          text_[at_ + 1] == '\n')
        ++at_;
      if (at_ >= text_.size() || text_[at_] != '\n') return;
      ++at_;
      ++line_;
    }
  }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // The end of a line (or of the text) after optional blanks.
  bool end_of_line() {
    skip_blank();
    // The last line needs no line end.
    if (at_ >= text_.size()) return true;
    if (text_[at_] == '\r') ++at_;
    if (at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      ++line_;
      return true;
    }
    return false;
  }

  // A basic string on one line, with the escapes cargo writes.
  std::optional<std::string> basic_string() {
    if (!take('"')) return std::nullopt;
    std::string value;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return value;
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
      // and be taken for a control character. Refusing '\n' also keeps line_ right, since no line
      // end is consumed here uncounted.
      if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
        return std::nullopt;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      switch (text_[at_++]) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A bare key or a quoted one.
  std::optional<std::string> key() {
    if (peek() == '"') return basic_string();
    const std::size_t start = at_;
    while (at_ < text_.size() && is_bare_key_char(text_[at_])) ++at_;
    // An empty bare key is no key, while a quoted one may be empty or hold spaces, as the
    // `[metadata]` keys do.
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // A dotted table name inside [ ] or [[ ]].
  std::optional<std::string> table_name() {
    // Blanks around the dots are dropped and quotes removed, so `a . "b"` gives "a.b".
    std::string name;
    for (;;) {
      skip_blank();
      std::optional<std::string> part = key();
      if (!part) return std::nullopt;
      name += *part;
      skip_blank();
      if (!take('.')) return name;
      name += '.';
    }
  }

  // The first character decides the form: a quote, a digit or '['. Anything else, such as `true`
  // or a minus sign, gives nothing.
  std::optional<Value> value() {
    Value value;
    if (peek() == '"') {
      std::optional<std::string> text = basic_string();
      if (!text) return std::nullopt;
      value.strings.push_back(std::move(*text));
      return value;
    }
    // Takes the digits only. For `1.5` it returns "1" and leaves ".5", which the caller's
    // end_of_line then refuses.
    if (peek() >= '0' && peek() <= '9') {
      const std::size_t start = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        ++at_;
      value.strings.emplace_back(text_.substr(start, at_ - start));
      return value;
    }
    if (!take('[')) return std::nullopt;
    value.array = true;
    // Testing for ']' both before an item and after it allows an empty list and a trailing comma,
    // while `["a" "b"]` fails for want of a comma.
    for (;;) {
      skip_lines();
      if (take(']')) return value;
      std::optional<std::string> text = basic_string();
      if (!text) return std::nullopt;
      value.strings.push_back(std::move(*text));
      skip_lines();
      if (take(']')) return value;
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  // Counts from 1 and grows only where a '\n' is consumed, in skip_lines and end_of_line.
  std::size_t line_ = 1;
};

std::string at_line(std::size_t line, std::string_view what) {
  return "Cargo.lock line " + std::to_string(line) + ": " + std::string(what);
}

// Checks one package and fills in its origin.
bool finish_package(LockedCrate& crate, std::size_t line, std::string* error) {
  // The name is checked first and the version second because the later messages quote them.
  if (!is_crate_name(crate.name)) {
    *error = at_line(line, "the package before it has no valid name");
    return false;
  }
  if (!is_version(crate.version)) {
    *error = at_line(line, "package " + crate.name + " has no valid version");
    return false;
  }
  // Must come before the hex check, which would refuse the placeholder text. The flag keeps the
  // difference from a package that simply has no checksum.
  if (crate.checksum == kDebianPlaceholderChecksum) {
    crate.checksum.clear();
    crate.debian_placeholder = true;
  }
  if (!crate.checksum.empty() && !is_checksum(crate.checksum)) {
    *error = at_line(line, "package " + crate.name + " " + crate.version +
                               " has a checksum that is not SHA-256 hex");
    return false;
  }
  crate.origin = crate_origin(crate.source);
  return true;
}

}  // namespace

CrateOrigin crate_origin(std::string_view source) {
  if (source.empty()) return CrateOrigin::kLocal;
  for (std::string_view crates_io : kCratesIoSources)
    if (source == crates_io) return CrateOrigin::kCratesIo;
  // What is neither empty, crates.io nor git counts as another registry, whatever its scheme.
  if (source.starts_with("git+")) return CrateOrigin::kGit;
  return CrateOrigin::kOtherRegistry;
}

std::optional<std::vector<LockedCrate>> read_cargo_lock(std::string_view text,
                                                        std::string* error) {
  Reader reader(text);
  std::vector<LockedCrate> crates;
  // Version 1 keeps the checksums apart: "checksum NAME VERSION (SOURCE)".
  std::map<std::string, std::string> metadata;
  // Empty until the first header, so top-level keys such as `version` are parsed and then ignored.
  std::string table;
  // True only while crates.back() is the package being filled. A `[package]` header with single
  // brackets does not set it.
  bool in_package = false;
  std::size_t package_line = 0;
  const auto fail = [&](std::string_view what) {
    *error = at_line(reader.line(), what);
    return std::nullopt;
  };
  for (;;) {
    reader.skip_lines();
    if (reader.at_end()) break;
    // Saved now because end_of_line moves the reader on to the next line before the messages below
    // are made.
    const std::size_t line = reader.line();
    if (reader.take('[')) {
      const bool array = reader.take('[');
      std::optional<std::string> name = reader.table_name();
      if (!name || !reader.take(']') || (array && !reader.take(']')) ||
          !reader.end_of_line())
        return fail("a table header that cargo does not write");
      // The header closes the package before it, and this has to happen before emplace_back makes
      // crates.back() another one.
      if (in_package && !finish_package(crates.back(), package_line, error))
        return std::nullopt;
      table = *name;
      in_package = array && table == "package";
      if (in_package) {
        crates.emplace_back();
        package_line = line;
      }
      continue;
    }
    std::optional<std::string> key = reader.key();
    reader.skip_blank();
    if (!key || !reader.take('=')) return fail("neither a table nor a key");
    reader.skip_blank();
    std::optional<Value> value = reader.value();
    if (!value || !reader.end_of_line())
      return fail("a value that is neither a string nor a list of strings");
    if (in_package) {
      if (value->array) continue;  // dependencies
      LockedCrate& crate = crates.back();
      std::string* field = *key == "name"       ? &crate.name
                           : *key == "version"  ? &crate.version
                           : *key == "source"   ? &crate.source
                           : *key == "checksum" ? &crate.checksum
                                                : nullptr;
      if (field == nullptr) continue;
      if (!field->empty()) {
        *error =
            at_line(line, "the key " + *key + " is given twice in one package");
        return std::nullopt;
      }
      *field = value->strings.front();
    } else if (table == "metadata" && key->starts_with("checksum ") &&
               !value->array) {
      // Cuts the 9 characters of "checksum ", so "checksum foo 1.0.0 (SRC)" is stored under "foo
      // 1.0.0 (SRC)", the form the lookup below builds.
      metadata[key->substr(9)] = value->strings.front();
    }
  }
  // No header follows the last package, so it is closed here.
  if (in_package && !finish_package(crates.back(), package_line, error))
    return std::nullopt;
  for (LockedCrate& crate : crates) {
    if (!crate.checksum.empty() || crate.source.empty()) continue;
    const auto found = metadata.find(crate.name + " " + crate.version + " (" +
                                     crate.source + ")");
    if (found == metadata.end() || found->second == "<none>") continue;
    // finish_package ran before this value was known, so the same check is made here.
    if (!is_checksum(found->second)) {
      *error = "Cargo.lock: the checksum of " + crate.name + " " +
               crate.version + " is not SHA-256 hex";
      return std::nullopt;
    }
    crate.checksum = found->second;
  }
  return crates;
}

}  // namespace brax::server
