// Temporary directories with real files for tests: made fresh, removed after.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brax::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view contents);

// The whole file as bytes; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Runs `body` with the working directory set to `directory`, then restores it.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& directory);
  ~ScopedWorkingDirectory();

 private:
  std::filesystem::path previous_;
};

}  // namespace brax::testing
