// Source times on real files: a re-uploaded file with the same content gets
// the time of the previous build back, whatever time the upload gave it; a
// changed or new file gets the current time, even when the upload gave it an
// old one.
#include "server/cache/source_times.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;
using brax::testing::write_file;

timespec modification_time(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An upload's time far in the past: the case where keeping it would let
// cargo take a changed file for unchanged.
void set_old_time(const fs::path& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(SourceTimesTest, UnchangedFilesGetTheirPreviousTimesBack) {
  struct Case {
    const char* path;
    std::optional<std::string> first;   // content in the first build
    std::optional<std::string> second;  // content in the second
  };
  const Case kCases[] = {
      {"Cargo.toml", "[package]\n", "[package]\n"},
      {"src/main.rs", "fn main() {}\n", "fn main() { }\n"},
      {"src/lib.rs", "pub fn f() {}\n", "pub fn f() {}\n"},
      {"src/new.rs", std::nullopt, "// new\n"},
      {"src/gone.rs", "// gone\n", std::nullopt},
      {"dir with space/a file", "same\n", "same\n"},
  };
  TempDir state;
  const fs::path record = state / "sources";

  TempDir first;
  for (const Case& c : kCases)
    if (c.first) write_file(first / c.path, *c.first);
  std::string error;
  ASSERT_TRUE(restore_source_times(first.path(), record, &error)) << error;

  TempDir second;
  for (const Case& c : kCases)
    if (c.second) {
      write_file(second / c.path, *c.second);
      set_old_time(second / c.path);
    }
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(restore_source_times(second.path(), record, &error)) << error;

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    if (!c.second) continue;
    const timespec now = modification_time(second / c.path);
    if (c.first == c.second)
      EXPECT_TRUE(same_time(now, modification_time(first / c.path)));
    else
      EXPECT_GE(now.tv_sec, before);
  }
}

TEST(SourceTimesTest, ADamagedRecordCountsAsEmpty) {
  TempDir state;
  const fs::path record = state / "sources";
  write_file(record, "not a record\nab 12 x\nab 1.x src/main.rs\n");
  TempDir project;
  write_file(project / "src/main.rs", "fn main() {}\n");
  set_old_time(project / "src/main.rs");
  const std::time_t before = std::time(nullptr);
  std::string error;
  ASSERT_TRUE(restore_source_times(project.path(), record, &error)) << error;
  EXPECT_GE(modification_time(project / "src/main.rs").tv_sec, before);
}

TEST(SourceTimesTest, LinksAreLeftAloneAndAnUnwritableRecordIsReported) {
  TempDir state;
  TempDir project;
  write_file(project / "src/main.rs", "fn main() {}\n");
  fs::create_symlink("/nonexistent", project / "dangling");
  fs::create_symlink(state.path(), project / "elsewhere");
  std::string error;
  EXPECT_TRUE(restore_source_times(project.path(), state / "sources", &error))
      << error;
  EXPECT_EQ(brax::testing::read_file(state / "sources").find("dangling"),
            std::string::npos);
  EXPECT_EQ(brax::testing::read_file(state / "sources").find("elsewhere"),
            std::string::npos);

  EXPECT_FALSE(
      restore_source_times(project.path(), state / "no/such/dir", &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

}  // namespace
}  // namespace brax::server
