#include "fun_zip/accepted_name.h"

namespace brax {

bool is_accepted_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  // An empty component must not count as a level down: the file system reads
  // "a//.." as "a/..", so "a//../../x" would climb out.
  long level = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      if (--level < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++level;
    }
    start = end + 1;
  }
  return true;
}

bool is_directory_name(std::string_view name) {
  return name.ends_with('/') || name.ends_with('\\');
}

}  // namespace brax
