/*
 * Runs read_package_name on real Cargo.toml files in temporary directories and checks its three
 * ways to end: a name, a report on standard output with no name, or a stopped process. Because the
 * function opens the file by a relative path, each test first makes the project directory the
 * working directory. The first two endings go through read_manifest, which captures the output;
 * the stops need death tests, which run the call in a child process.
 */
#include "client/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/fatal.h"
#include "support/temp_dir.h"

namespace brax {
namespace {

using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::write_file;

// Both halves of one call's result, since a report and a returned name must exclude each other.
struct ManifestRun {
  std::optional<std::string> name;
  std::string output;  // what reached standard output
};

// Writes `contents` byte for byte as the manifest, so tests can pass a byte-order mark or omit the
// last line break.
ManifestRun read_manifest(std::string_view contents) {
  TempDir project;
  write_file(project / "Cargo.toml", contents);
  // Declared after `project`, so it is destroyed before the directory object it refers to.
  ScopedWorkingDirectory in_project(project.path());
  // Output written earlier must leave before the capture starts, or it would count as this run's.
  console_flush();
  ::testing::internal::CaptureStdout();
  ManifestRun run;
  run.name = read_package_name();
  // Without this flush, a report still held back would be missing from the captured text.
  console_flush();
  run.output = ::testing::internal::GetCapturedStdout();
  return run;
}

TEST(ReadPackageName, GivesTheNameOrUnknown) {
  struct Case {
    const char* manifest;
    const char* name;
  };
  // "unknown" stands for a valid manifest whose package name is absent or not a string: `name =
  // 5`, a table under `name`, or `[Package]`, as keys are case-sensitive. An empty string is still
  // a name and comes back as "". A manifest of nothing but white space, including U+3000, is
  // trimmed to an empty document, which is valid TOML.
  const Case kCases[] = {
      {"[package]\nname = \"demo\"\nversion = \"0.1.0\"\n", "demo"},
      {"[package]\nname = 'demo'", "demo"},
      {"package = { name = \"demo\" }", "demo"},
      {"package.name = \"demo\"", "demo"},
      {"package = {\n  name = \"demo\", # newlines and a trailing comma\n}",
       "demo"},
      {"\xEF\xBB\xBF[package]\nname = \"demo\"", "demo"},
      {"[workspace]\nmembers = [\"a\"]", "unknown"},
      {"package = \"demo\"", "unknown"},
      {"[package]\nname = 5", "unknown"},
      {"[package]\nname.workspace = true", "unknown"},
      {"[Package]\nname = \"demo\"", "unknown"},
      {"", "unknown"},
      {" \n\t\r\n\xE3\x80\x80", "unknown"},
      {"# only a comment\n", "unknown"},
      {"[package]\nname = \"\"", ""},
      {"[package]\nname = \"a\\\"b\"", "a\"b"},
      {"[package]\nname = \"\\u00e9\\e\\x41\\t\"",
       "\xC3\xA9\x1B"
       "A\t"},
      {"[package]\nname = '''demo''''", "demo'"},
      {"[package]\nname = \"\"\"a \\\n\n   b\"\"\"", "a b"},
      // TOML keeps characters after a line-ending backslash that are not
      // spaces, tabs or line breaks, even when they look like white space.
      {"[package]\nname = \"\"\"a\\\n  \xE3\x80\x80 b\"\"\"",
       "a\xE3\x80\x80 b"},
      {"[package]\nname = \"\"\"a\\\n\xE2\x80\x8B\xC2\xA7\"\"\"",
       "a\xE2\x80\x8B\xC2\xA7"},
      // Constructs near the ones the reader must refuse, all valid.
      {"\"a+b\" = 1\n\"\xC2\xB5\" = '\xC2\xB5' # \xC3\xBC + 0x1.8p1\n"
       "0x1.8p1 = 1\n[package]\nname = \"x\"\ntime = 07:32\nhex = 0xFF\n"
       "when = 1979-05-27T07:32:00+05:00\nexp = -1e+5\n"
       "meta = [{ k = 0x1F, 'l' = [1, 2] }, [+3]]\n[[bin]]\nname = \"y\"",
       "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.manifest);
    ManifestRun run = read_manifest(c.manifest);
    EXPECT_EQ(run.name, std::optional<std::string>(c.name));
    // A valid manifest must print nothing, even when the name is "unknown".
    EXPECT_EQ(run.output, "");
  }
}

TEST(ReadPackageName, ReportsWhereTheManifestIsNotToml) {
  struct Case {
    const char* manifest;
    const char* output;
  };
  // Columns count characters from 1, not bytes. In `version = 1.2.3` the second dot is character
  // 14, so the caret follows 14 spaces after the bar, and the two-digit line number 10 widens the
  // margin to three spaces. A fault past the end of the line still gets one caret: `[package` has
  // 8 characters and the fault is at column 9. Seven carets mark the whole of `0x1.8p1`. Each
  // report ends in two line breaks, one from the report and one added by read_package_name.
  const Case kCases[] = {
      {"[package\nname = \"demo\"",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | [package\n"
       "  |         ^\n"
       "Error while parsing table header: expected ']', saw '\\n'\n\n"},
      // Lines count from the first character left after trimming.
      {"\n\n[package]\nname = ",
       "Failed to parse Cargo.toml: TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | name =\n"
       "  |       ^\n"
       "Error while parsing key-value pair: encountered end-of-file\n\n"},
      {"\n  \n[package\n",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | [package\n"
       "  |         ^\n"
       "Error while parsing table header: encountered end-of-file\n\n"},
      {"[package]\nname = \"demo\"\nname = \"x\"\n",
       "Failed to parse Cargo.toml: TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | name = \"x\"\n"
       "  |        ^\n"
       "Error while parsing key-value pair: cannot redefine existing string "
       "'name'\n\n"},
      {"[package]\n\n\n\n\n\n\n\nname = \"demo\"\nversion = 1.2.3\n",
       "Failed to parse Cargo.toml: TOML parse error at line 10, column 14\n"
       "   |\n"
       "10 | version = 1.2.3\n"
       "   |              ^\n"
       "Error while parsing floating-point: expected decimal digit or "
       "exponent, "
       "saw '.'\n\n"},
      // The byte-order mark counts as the first character of line 1.
      {"\xEF\xBB\xBF[package",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | \xEF\xBB\xBF[package\n"
       "  |          ^\n"
       "Error while parsing table header: encountered end-of-file\n\n"},
      {"[package]\nna\xC3\xBCme = 1",
       "Failed to parse Cargo.toml: TOML parse error at line 2, column 3\n"
       "  |\n"
       "2 | na\xC3\xBCme = 1\n"
       "  |   ^\n"
       "Error while parsing key: bare keys may only hold A-Z, a-z, 0-9, '_' "
       "and '-', saw '\xC3\xBC'\n\n"},
      {"[\xC3\xBC]",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 2\n"
       "  |\n"
       "1 | [\xC3\xBC]\n"
       "  |  ^\n"
       "Error while parsing key: bare keys may only hold A-Z, a-z, 0-9, '_' "
       "and '-', saw '\xC3\xBC'\n\n"},
      {"+a = 1",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | +a = 1\n"
       "  | ^\n"
       "Error while parsing key: bare keys may only hold A-Z, a-z, 0-9, '_' "
       "and '-', saw '+'\n\n"},
      {"x = { a+b = 1 }",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | x = { a+b = 1 }\n"
       "  |        ^\n"
       "Error while parsing key: bare keys may only hold A-Z, a-z, 0-9, '_' "
       "and '-', saw '+'\n\n"},
      {"\xC3\xA9 = \"\"\"\n\"\"\"\nx = [1, 0x1.8p1]",
       "Failed to parse Cargo.toml: TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \xC3\xA9 = \"\"\"\n"
       "  | ^\n"
       "Error while parsing key: bare keys may only hold A-Z, a-z, 0-9, '_' "
       "and '-', saw '\xC3\xA9'\n\n"},
      {"a = \"\xC3\xA9\"\nx = [1, 0x1.8p1]",
       "Failed to parse Cargo.toml: TOML parse error at line 2, column 9\n"
       "  |\n"
       "2 | x = [1, 0x1.8p1]\n"
       "  |         ^^^^^^^\n"
       "Error while parsing value: hexadecimal floating-point numbers are not "
       "allowed\n\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.manifest);
    ManifestRun run = read_manifest(c.manifest);
    // No value at all, as opposed to "unknown", tells the caller that the manifest was faulty.
    EXPECT_EQ(run.name, std::nullopt);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST(ReadPackageNameDeathTest, StopsWhenTheManifestCannotBeRead) {
  struct Case {
    const char* what;
    // Prepares the directory; the "missing" case leaves it empty.
    void (*make)(const TempDir& project);
    // A pattern that must match somewhere in what the child writes to standard error.
    const char* message;
  };
  const Case kCases[] = {
      {"missing", [](const TempDir&) {},
       "Failed to read Cargo.toml: No such file or directory"},
      {"a directory",
       [](const TempDir& project) {
         // Opening a directory for reading succeeds, so this case reaches the error path of the
         // read, not that of the open.
         std::filesystem::create_directory(project / "Cargo.toml");
       },
       "Failed to read Cargo.toml: Is a directory"},
      {"bad UTF-8 in a comment",
       [](const TempDir& project) {
         // 0xC3 starts a two-byte character, but 0x28 cannot continue one. The whole file is
         // checked before parsing, so a comment is no exception.
         write_file(project / "Cargo.toml",
                    "[package]\nname = \"demo\" # \xC3\x28\n");
       },
       "Failed to read Cargo.toml: stream did not contain valid UTF-8"},
      {"truncated UTF-8 at the end",
       [](const TempDir& project) {
         // 0xE3 starts a three-byte character and the file ends after two.
         write_file(project / "Cargo.toml", "[package]\n\xE3\x80");
       },
       "Failed to read Cargo.toml: stream did not contain valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir project;
    c.make(project);
    ScopedWorkingDirectory in_project(project.path());
    // The stop happens in the child, so the loop goes on to the next case.
    EXPECT_DEATH(read_package_name(), c.message);
  }
}

// Root reads any file whatever its mode, so the child drops to "nobody".
void read_as_nobody() {
  // The group goes first: once the user is changed, the process may no longer change its group. If
  // either call fails, the stop carries another message, so the test fails instead of passing for
  // the wrong reason. A process that is not root stays as it is.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
    fatal_stop("setuid failed");
  read_package_name();
}

TEST(ReadPackageNameDeathTest, StopsWithThePermissionErrorOfAnUnreadableFile) {
  TempDir project;
  // Written while the file mode still allows it; mode 0 comes afterwards.
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  ::chmod(project.path().c_str(), 0755);
  ::chmod((project / "Cargo.toml").c_str(), 0);
  // The child opens the file relative to this directory, so it needs search permission here, which
  // mode 0755 gives to every user. Otherwise the refusal could come from the directory instead of
  // the file.
  ScopedWorkingDirectory in_project(project.path());
  // The change of user stays in the child, so the test process keeps its own rights.
  EXPECT_DEATH(read_as_nobody(),
               "Failed to read Cargo.toml: Permission denied");
}

}  // namespace
}  // namespace brax
