// The reply field scanner. Values can be whole Base64 archives of tens of
// megabytes, so ordinary characters are taken in runs up to the next
// character that matters, and a value of one run stays a view: only the quote
// inside quotes, and the quote, colon, comma and closing brace outside them.
// All four are ASCII, and ASCII bytes never occur inside a multi-byte UTF-8
// character, so scanning bytes is the same as scanning characters.
#include "client/fields.h"

#include <array>
#include <cstring>

#include "common/text.h"

namespace brax {
namespace {

constexpr std::array<bool, 256> make_special_outside_quotes() {
  std::array<bool, 256> special{};
  for (unsigned char c : {'"', ':', ',', '}'}) special[c] = true;
  return special;
}

constexpr std::array<bool, 256> kSpecialOutsideQuotes =
    make_special_outside_quotes();

// Offset of the next character that ends a run, or npos.
std::size_t find_special(std::string_view text, std::size_t from,
                         bool in_quotes) {
  if (in_quotes) return text.find('"', from);
  for (std::size_t at = from; at < text.size(); ++at) {
    if (kSpecialOutsideQuotes[static_cast<unsigned char>(text[at])]) return at;
  }
  return std::string_view::npos;
}

// A key or value as scanned: the runs between the characters that matter,
// concatenated. The usual single run stays a view into the body.
class Scanned {
 public:
  void append(std::string_view run) {
    if (run.empty()) return;
    if (runs_ == 1) joined_.assign(first_);
    if (runs_ == 0) {
      first_ = run;
    } else {
      joined_.append(run);
    }
    ++runs_;
  }
  bool joined() const { return runs_ > 1; }
  // With White_Space trimmed from both ends.
  std::string_view trimmed() const {
    return trim_white_space(runs_ > 1 ? std::string_view(joined_) : first_);
  }
  std::string take_joined() { return std::move(joined_); }
  void clear() {
    runs_ = 0;
    first_ = {};
    joined_.clear();
  }

 private:
  int runs_ = 0;
  std::string_view first_;
  std::string joined_;
};

// Stores the scanned value under `key` (the last occurrence wins).
void store(FieldViews& fields, std::string key, Scanned& value) {
  std::string_view kept = value.trimmed();
  if (value.joined()) kept = trim_white_space(fields.keep(value.take_joined()));
  fields.entries().insert_or_assign(std::move(key), kept);
  value.clear();
}

}  // namespace

const std::string* FieldMap::get(std::string_view name) const {
  if (fields_.empty()) return nullptr;
  auto found = fields_.find(std::string(name));
  return found == fields_.end() ? nullptr : &found->second;
}

void FieldMap::set(std::string key, std::string value) {
  fields_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string_view> FieldViews::get(std::string_view name) const {
  if (fields_.empty()) return std::nullopt;
  auto found = fields_.find(std::string(name));
  if (found == fields_.end()) return std::nullopt;
  return found->second;
}

std::string_view FieldViews::keep(std::string value) {
  joined_.push_back(std::move(value));
  return joined_.back();
}

FieldViews parse_field_views(std::string_view body) {
  FieldViews fields;
  std::size_t at = body.find_first_not_of('{');
  if (at == std::string_view::npos) return fields;
  std::string key;
  Scanned current;
  bool in_quotes = false;
  while (true) {
    std::size_t special = find_special(body, at, in_quotes);
    // A pair that nothing closed before the end of the text is dropped.
    if (special == std::string_view::npos) return fields;
    current.append(body.substr(at, special - at));
    at = special + 1;
    switch (body[special]) {
      case '"':
        in_quotes = !in_quotes;
        break;
      case ':':
        key = std::string(current.trimmed());
        current.clear();
        break;
      case ',':
        store(fields, std::move(key), current);
        key.clear();
        break;
      case '}':
        store(fields, std::move(key), current);
        return fields;
    }
  }
}

FieldMap parse_fields(std::string_view body) {
  FieldViews views = parse_field_views(body);
  FieldMap fields;
  for (auto& [name, value] : views.entries())
    fields.set(name, std::string(value));
  return fields;
}

}  // namespace brax
