// Numbers the user sets through the environment. A value that cannot be read
// ends the run with a report that names the variable: a setting ignored
// silently would leave the user believing it was in force.
#pragma once

#include <cstdint>
#include <optional>

namespace brax {

// The whole number in $`variable`, from 1 to `max`; nothing when the
// variable is unset or empty. Any other value is a fatal stop.
std::optional<std::uint64_t> count_setting(const char* variable,
                                           std::uint64_t max);

// As count_setting, for a byte count that may end in K, M or G (powers of
// 1024).
std::optional<std::uint64_t> byte_size_setting(const char* variable,
                                               std::uint64_t max);

}  // namespace brax
