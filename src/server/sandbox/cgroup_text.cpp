/*
 * Turns text copied from the cgroup files into paths, times, counts and limits. Each function
 * reads its own copy of the text through a string stream, so they share no state and can be called
 * in any order. Absent or unreadable values come back as nullopt, except in parse_keyed_count,
 * where they count as 0.
 */
#include "server/sandbox/cgroup_text.h"

#include <sstream>

namespace brax::server {

std::optional<std::string> own_group_in(std::string_view proc_self_cgroup,
                                        std::string_view controller) {
  std::istringstream lines{std::string(proc_self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string names = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // For the root group "/" nothing but slashes is found, so npos erases the whole path and the
    // result is "", which differs from nullopt.
    path.erase(0, path.find_first_not_of('/'));
    if (controller.empty()) {
      if (names.empty()) return path;
      continue;
    }
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');)
      if (name == controller) return path;
  }
  return std::nullopt;
}

std::optional<std::chrono::microseconds> parse_cpu_usage(std::string_view text,
                                                         bool unified) {
  std::istringstream words{std::string(text)};
  if (!unified) {
    long long nanoseconds = 0;
    if (!(words >> nanoseconds)) return std::nullopt;
    // Integer division drops the remainder: 1999 ns becomes 1 us.
    return std::chrono::microseconds(nanoseconds / 1000);
  }
  std::string key;
  long long value = 0;
  // Reading stops at the first pair whose second word is not a number, so later keys go unseen.
  while (words >> key >> value)
    if (key == "usage_usec") return std::chrono::microseconds(value);
  return std::nullopt;
}

std::uint64_t parse_keyed_count(std::string_view text, std::string_view key) {
  std::istringstream words{std::string(text)};
  std::string found;
  std::uint64_t value = 0;
  while (words >> found >> value)
    if (found == key) return value;
  return 0;
}

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  std::istringstream words{std::string(text)};
  std::uint64_t limit = 0;
  if (!(words >> limit) || limit >= (std::uint64_t{1} << 62))
    return std::nullopt;
  return limit;
}

}  // namespace brax::server
