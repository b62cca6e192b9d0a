/*
 * Reads positive numbers from environment variables. Both public functions hand their parser, and
 * a phrase for the report, to one template that treats unset, empty and bad values alike.
 */
#include "common/settings.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "common/text.h"

namespace brax {
namespace {

template <typename Parse>
std::optional<std::uint64_t> read_setting(const char* variable,
                                          std::uint64_t max,
                                          std::string_view form, Parse parse) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::optional<std::uint64_t> number = parse(value, max);
  // The parsers accept zero, so it is tested here to keep the range starting at 1: for
  // count_setting with a max of 8, "0", "9" and "x" all end in the report.
  if (!number || *number == 0)
    fatal_stop(std::string(variable) + " must be " + std::string(form) +
               " from 1 to " + std::to_string(max) + ", not \"" + value + "\"");
  return number;
}

}  // namespace

std::optional<std::uint64_t> count_setting(const char* variable,
                                           std::uint64_t max) {
  return read_setting(variable, max, "a whole number", parse_decimal);
}

std::optional<std::uint64_t> byte_size_setting(const char* variable,
                                               std::uint64_t max) {
  return read_setting(variable, max, "a number of bytes (K, M or G may follow)",
                      parse_byte_size);
}

}  // namespace brax
