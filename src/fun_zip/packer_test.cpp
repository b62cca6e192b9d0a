#include "fun_zip/packer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "common/fatal.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip/zip_listing.h"

namespace brax {
namespace {

namespace fs = std::filesystem;
using testing::have_program;
using testing::read_zip_with_python;
using testing::run_process;
using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::write_file;

Bytes pack_in(const TempDir& project) {
  ScopedWorkingDirectory in(project.path());
  return pack_project();
}

// Entry name to contents, as an independent reader sees the archive.
std::map<std::string, std::string> unpacked(const Bytes& archive) {
  const testing::ZipListing listing = read_zip_with_python(archive);
  EXPECT_TRUE(listing.read) << listing.error;
  std::map<std::string, std::string> files;
  for (const auto& entry : listing.entries) {
    EXPECT_FALSE(files.contains(entry.name)) << entry.name;
    files[entry.name] = entry.contents;
  }
  return files;
}

TEST(Packer, PacksEveryFileUnderItsPathWithoutDirectoryEntries) {
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  write_file(project / "src/main.rs", "fn main() {}\n");
  write_file(project / "src/lib/util.rs", std::string(100000, 'u'));
  const std::map<std::string, std::string> expected = {
      {"Cargo.toml", "[package]\nname = \"demo\"\n"},
      {"src/main.rs", "fn main() {}\n"},
      {"src/lib/util.rs", std::string(100000, 'u')},
  };
  EXPECT_EQ(unpacked(pack_in(project)), expected);
}

TEST(Packer, LeavesOutExactlyTheExcludedNames) {
  struct Case {
    const char* path;
    bool packed;
  };
  const Case kCases[] = {
      {"target/debug/app", false},  // the output folder at the top
      // Below the top, a folder named so is cargo's only when cargo's files
      // are in it.
      {"member/target/CACHEDIR.TAG", false},
      {"member/target/debug/app", false},
      {"other/target/.rustc_info.json", false},
      {"other/target/release/app", false},
      {"src/target/mod.rs", true},
      {"sub/deep/target/x.rs", true},
      {"lib/target", true},  // a file, not a folder
      {"brax_client.exe", false},
      {"tools/bin/brax_client.exe", false},
      {"only_excluded/target/CACHEDIR.TAG", false},
      {"src/retarget.rs", true},
      {"docs/target_notes.txt", true},
      {"targets/a.rs", true},
      {"src/target_os.rs", true},
      {"Target.txt", true},
      {"old_brax_client.exe.bak", true},
      {".gitignore", true},
      {".git/HEAD", true},
  };
  TempDir project;
  fs::create_directories(project / "empty/nested");
  for (const Case& c : kCases) write_file(project / c.path, c.path);

  const auto files = unpacked(pack_in(project));
  std::size_t packed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(files.contains(c.path), c.packed);
    if (c.packed) {
      EXPECT_EQ(files.at(c.path), c.path);
      ++packed;
    }
  }
  EXPECT_EQ(files.size(), packed);
}

TEST(Packer, FollowsSymbolicLinksButNotBackUpTheDescentPath) {
  TempDir outside;
  write_file(outside / "x.txt", "x");
  write_file(outside / "sub/y.txt", "y");
  TempDir project;
  write_file(project / "Cargo.toml", "toml");
  write_file(project / "src/main.rs", "main");
  fs::create_directory_symlink(outside.path(), project / "data");
  fs::create_symlink("src/main.rs", project / "link.rs");
  fs::create_symlink("nowhere", project / "dangling");
  write_file(project / "src/inner/lib.rs", "lib");
  fs::create_directory_symlink("..", project / "src/inner/up");  // to src
  fs::create_directory_symlink("src", project / "alias");  // not an ancestor
  const std::map<std::string, std::string> expected = {
      {"Cargo.toml", "toml"},      {"src/main.rs", "main"},
      {"src/inner/lib.rs", "lib"}, {"link.rs", "main"},
      {"data/x.txt", "x"},         {"data/sub/y.txt", "y"},
      {"alias/main.rs", "main"},   {"alias/inner/lib.rs", "lib"},
  };
  EXPECT_EQ(unpacked(pack_in(project)), expected);
}

TEST(Packer, SkipsNamedPipesWithoutOpeningThem) {
  TempDir project;
  write_file(project / "Cargo.toml", "toml");
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  const std::map<std::string, std::string> expected = {{"Cargo.toml", "toml"}};
  EXPECT_EQ(unpacked(pack_in(project)), expected);
}

TEST(Packer, NamesDifferingInIllFormedBytesShareOneEntry) {
  TempDir project;
  write_file(project / "a\xFE.rs", "fe");
  write_file(project / "a\xFF.rs", "ff");
  std::string listed_last;
  for (const auto& entry : fs::directory_iterator(project.path())) {
    listed_last = entry.path().filename().string();
  }
  const std::map<std::string, std::string> expected = {
      {"a\xEF\xBF\xBD.rs", listed_last == "a\xFE.rs" ? "fe" : "ff"}};
  EXPECT_EQ(unpacked(pack_in(project)), expected);
}

TEST(Packer, NothingLeftGivesTheBareEndRecord) {
  TempDir project;
  write_file(project / "target/debug/app", "app");
  write_file(project / "brax_client.exe", "exe");
  Bytes expected(22, 0);
  expected[0] = 0x50, expected[1] = 0x4B, expected[2] = 0x05,
  expected[3] = 0x06;
  EXPECT_EQ(pack_in(project), expected);
}

// "YYYY-MM-DD hh:mm:ss" of `seconds` in UTC, rounded down to even seconds.
std::string dos_moment(std::time_t seconds) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  utc.tm_sec -= utc.tm_sec % 2;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

TEST(Packer, WritesTheFixedHeaderFields) {
  TempDir project;
  write_file(project / "Cargo.toml", "toml");
  write_file(project /
                 "src/gr\xC3\xB6\xC3\x9F"
                 "e.rs",
             "umlaut");
  write_file(project / "empty.txt", "");
  const std::time_t before = std::time(nullptr);
  const Bytes archive = pack_in(project);
  const std::time_t after = std::time(nullptr);

  const testing::ZipListing listing = read_zip_with_python(archive);
  ASSERT_TRUE(listing.read) << listing.error;
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.comment_length, 0);
  const std::string modified = listing.entries[0].modified;
  EXPECT_TRUE(modified == dos_moment(before) || modified == dos_moment(after))
      << modified;
  for (const auto& entry : listing.entries) {
    SCOPED_TRACE(entry.name);
    const bool ascii = entry.name !=
                       "src/gr\xC3\xB6\xC3\x9F"
                       "e.rs";
    EXPECT_EQ(entry.flags, ascii ? 0 : 0x800);
    EXPECT_EQ(entry.local_flags, entry.flags);
    EXPECT_EQ(entry.method, 8);  // the empty file too
    EXPECT_EQ(entry.version_needed, 20);
    EXPECT_EQ(entry.made_by_system, 3);
    EXPECT_EQ(entry.made_by_version, 45);
    EXPECT_EQ(entry.external_attributes, 0x81ED0000u);
    EXPECT_EQ(entry.internal_attributes, 0);
    EXPECT_EQ(entry.extra_length, 0);
    EXPECT_EQ(entry.local_extra_length, 0);
    EXPECT_EQ(entry.comment_length, 0);
    EXPECT_EQ(entry.modified, modified);
  }
}

TEST(Packer, OtherZipToolsAcceptTheArchive) {
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  for (int i = 0; i < 20; ++i) {
    write_file(project / ("src/m" + std::to_string(i) + ".rs"),
               std::string(1000 * i, static_cast<char>('a' + i)));
  }
  TempDir scratch;
  const std::string path =
      testing::save_archive(scratch, pack_in(project)).string();

  auto unzip = run_process({"unzip", "-t", path});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos);

  auto zipinfo = run_process({"zipinfo", "-v", path});
  EXPECT_EQ(zipinfo.exit_status, 0) << zipinfo.err;
  const char* kPerEntry[] = {
      "version of encoding software:                   4.5",
      "file system or operating system of origin:      Unix",
      "minimum software version required to extract:   2.0",
      "compression method:                             deflated",
      "file security status:                           not encrypted",
      "extended local header:                          no",
      "Unix file attributes (100755 octal):            -rwxr-xr-x",
      "length of extra field:                          0 bytes",
      "There is no file comment.",
  };
  for (const char* line : kPerEntry) {
    SCOPED_TRACE(line);
    std::size_t count = 0;
    for (std::size_t at = zipinfo.out.find(line); at != std::string::npos;
         at = zipinfo.out.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 21u);
  }

  for (const char* seven : {"7zz", "7z"}) {
    if (!have_program(seven)) continue;
    auto result = run_process({seven, "t", path});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Everything is Ok"), std::string::npos);
  }
}

// Root reads files whatever their modes, so the death tests drop to "nobody".
void act_as_nobody() {
  if (::geteuid() != 0) return;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) fatal_stop("setuid failed");
}

TEST(PackerDeathTest, StopsWithTheSystemErrorWhenSomethingCannotBeRead) {
  struct Case {
    const char* what;
    std::string path;  // below the temp dir
    const char* error;
  };
  TempDir root;
  write_file(root / "file_locked/locked.rs", "secret");
  fs::create_directories(root / "dir_locked/closed");
  write_file(root / "Cargo.toml", "toml");
  for (const char* open : {"", "/file_locked", "/dir_locked"}) {
    ::chmod((root.path().string() + open).c_str(), 0755);
  }
  ::chmod((root / "file_locked/locked.rs").c_str(), 0);
  ::chmod((root / "dir_locked/closed").c_str(), 0);
  const Case kCases[] = {
      {"unreadable file", "file_locked", "Permission denied"},
      {"unlistable directory", "dir_locked", "Permission denied"},
      {"not a directory", "Cargo.toml", "Not a directory"},
      {"path too long", std::string(5000, 'a'), "File name too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          act_as_nobody();
          pack_project((root / c.path).string());
        },
        std::string(kUnexpectedFailure) + ": " + c.error);
  }
}

}  // namespace
}  // namespace brax
