// The reply field scanner never fails, so every input must come back as a
// map whose keys and values are trimmed UTF-8 text (for UTF-8 bodies) and
// hold no quote characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/fields.h"
#include "common/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  brax::FieldMap fields = brax::parse_fields(body);
  const bool utf8 = brax::is_valid_utf8(body);
  // Each pair is stored at a comma or a closing brace.
  const auto closers = std::count(body.begin(), body.end(), ',') +
                       std::count(body.begin(), body.end(), '}');
  FUZZ_CHECK(fields.size() <= static_cast<std::size_t>(closers));
  for (const auto& [key, value] : fields.entries()) {
    FUZZ_CHECK(key.find('"') == std::string::npos);
    FUZZ_CHECK(value.find('"') == std::string::npos);
    FUZZ_CHECK(fields.get(key) == &value);
    if (utf8) {
      FUZZ_CHECK(brax::is_valid_utf8(key) && brax::is_valid_utf8(value));
      FUZZ_CHECK(brax::trim_white_space(key) == key);
      FUZZ_CHECK(brax::trim_white_space(value) == value);
    }
  }
  if (fields.size() > 0) {
    const std::string key = fields.entries().begin()->first;
    const std::string value = fields.entries().begin()->second;
    FUZZ_CHECK(fields.take(key) == value);
    FUZZ_CHECK(fields.get(key) == nullptr);
  }
  return 0;
}
