// The unpacking targets' scratch space: a fresh directory per input, and
// what it holds afterwards, to check that nothing landed beside or above the
// destination.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace brax_fuzz {

// A new directory <TMPDIR or /tmp>/brax-fuzz-<label>-XXXXXX.
inline std::filesystem::path make_temp_root(const std::string& label) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/brax-fuzz-" + label + "-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

// The names of the entries of `directory`, in the order listed.
inline std::vector<std::string> names_in(
    const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(directory))
    names.push_back(item.path().filename().string());
  return names;
}

// Everything below `destination` is a directory or a regular file: no link
// was left behind.
inline void check_no_links(const std::filesystem::path& destination) {
  if (!std::filesystem::exists(destination)) return;
  for (const auto& item :
       std::filesystem::recursive_directory_iterator(destination)) {
    const std::filesystem::file_status status = item.symlink_status();
    FUZZ_CHECK(std::filesystem::is_directory(status) ||
               std::filesystem::is_regular_file(status));
  }
}

}  // namespace brax_fuzz
