/*
 * Turns a program name into the path of a file that can be run. The list of directories is
 * consumed from the left, one entry per turn, and the first candidate that passes the file checks
 * wins; the one-argument form takes its list from the environment.
 */
#include "common/search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brax {

std::string search_path(std::string_view program,
                        std::string_view directories) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    directories = colon == std::string_view::npos
                      ? std::string_view()
                      : directories.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate(directory);
    candidate += '/';
    candidate += program;
    struct stat status;
    // A directory with its execute bit set also passes X_OK, so the regular-file test is needed to
    // refuse it.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

std::string search_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return search_path(program, path ? path : "");
}

}  // namespace brax
