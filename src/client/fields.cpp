// The reply field scanner. Values can be whole Base64 archives of tens of
// megabytes, so ordinary characters are copied in runs up to the next
// character that matters: only the quote inside quotes, and the quote, colon,
// comma and closing brace outside them. All four are ASCII, and ASCII bytes
// never occur inside a multi-byte UTF-8 character, so scanning bytes is the
// same as scanning characters.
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

constexpr std::array<bool, 256> SPECIAL_OUTSIDE_QUOTES =
    make_special_outside_quotes();

// Offset of the next character that ends a run, or npos.
std::size_t find_special(std::string_view text, std::size_t from,
                         bool in_quotes) {
  if (in_quotes) return text.find('"', from);
  for (std::size_t at = from; at < text.size(); ++at) {
    if (SPECIAL_OUTSIDE_QUOTES[static_cast<unsigned char>(text[at])]) return at;
  }
  return std::string_view::npos;
}

// Trims White_Space from both ends of `text` in place and moves it out,
// leaving `text` empty; a large value without framing whitespace is not copied.
std::string take_trimmed(std::string& text) {
  std::string_view kept = trim_white_space(text);
  std::size_t front = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(front + kept.size());
  text.erase(0, front);
  std::string result = std::move(text);
  text.clear();
  return result;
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

FieldMap parse_fields(std::string_view body) {
  FieldMap fields;
  std::size_t at = body.find_first_not_of('{');
  if (at == std::string_view::npos) return fields;

  std::string key;
  std::string current;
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
        key = take_trimmed(current);
        break;
      case ',':
        fields.set(std::move(key), take_trimmed(current));
        key.clear();
        break;
      case '}':
        fields.set(std::move(key), take_trimmed(current));
        return fields;
    }
  }
}

}  // namespace brax
