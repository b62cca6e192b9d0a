// Runs the TOML 1.1.0 documents of the toml-test suite (tests/data/toml-test)
// through the whole manifest path: written as Cargo.toml, read, trimmed and
// parsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/manifest.h"
#include "common/console.h"
#include "support/temp_dir.h"

namespace brax {
namespace {

namespace fs = std::filesystem;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

const fs::path kSuite = fs::path(BRAX_SOURCE_DIR) / "tests/data/toml-test";

// Relative names ("invalid/encoding/utf16-bom") of the documents below `part`.
std::vector<std::string> documents(const std::string& part) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(kSuite / part)) {
    // Skips directories and files of other kinds, so the counts checked by the tests are of
    // documents alone.
    if (entry.path().extension() != ".toml") continue;
    names.push_back(
        fs::relative(entry.path(), kSuite).replace_extension().string());
  }
  // Directory iteration has no fixed order; sorting keeps the failure lists the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies a suite document into the working directory as Cargo.toml.
void use_as_manifest(const std::string& name) {
  // A test copies document after document onto the same Cargo.toml; without overwrite_existing the
  // second copy would fail because the file exists.
  fs::copy_file(kSuite / (name + ".toml"), "Cargo.toml",
                fs::copy_options::overwrite_existing);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += "\n  " + name;
  return text;
}

// Not UTF-8: reading the manifest stops the process.
const std::set<std::string> kNotUtf8 = {
    "invalid/encoding/bad-codepoint",
    "invalid/encoding/bad-utf8-at-end",
    "invalid/encoding/bad-utf8-in-array",
    "invalid/encoding/bad-utf8-in-comment",
    "invalid/encoding/bad-utf8-in-multiline",
    "invalid/encoding/bad-utf8-in-multiline-literal",
    "invalid/encoding/bad-utf8-in-string",
    "invalid/encoding/bad-utf8-in-string-literal",
    "invalid/encoding/utf16-bom",
};

// Their only fault is white space at the end (CR, form feed, vertical tab),
// which the manifest reader trims before parsing.
const std::set<std::string> kValidOnceTrimmed = {
    "invalid/control/bare-cr",           "invalid/control/comment-ff",
    "invalid/control/linetab-number-01", "invalid/control/linetab-number-02",
    "invalid/control/linetab-number-03", "invalid/control/linetab-number-04",
    "invalid/control/only-ff",           "invalid/control/only-vt",
};

class TomlSuite : public ::testing::Test {
 protected:
  TempDir project_;
  // Built from project_.path(), so it has to stay declared after project_; being later, it is also
  // destroyed first.
  ScopedWorkingDirectory in_project_{project_.path()};
};

TEST_F(TomlSuite, EveryValidDocumentParses) {
  const std::vector<std::string> names = documents("valid");
  // Pins the size of the suite: with a partial tree the loop would check fewer documents and could
  // still pass.
  EXPECT_EQ(names.size(), 220u);
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    use_as_manifest(name);
    // The console holds text back until a line feed, so leftovers are flushed before the capture
    // starts, and again after the parse so that an unfinished line counts as this document's
    // output.
    console_flush();
    ::testing::internal::CaptureStdout();
    const bool parsed = read_package_name().has_value();
    console_flush();
    const std::string output = ::testing::internal::GetCapturedStdout();
    // A document that parses but prints something fails too.
    if (!parsed || !output.empty()) failed.push_back(name + ": " + output);
  }
  EXPECT_TRUE(failed.empty())
      << failed.size() << " rejected:" << joined(failed);
}

TEST_F(TomlSuite, EveryInvalidDocumentIsRejected) {
  const std::vector<std::string> names = documents("invalid");
  EXPECT_EQ(names.size(), 492u);
  std::vector<std::string> failed;
  std::size_t reported = 0;
  for (const std::string& name : names) {
    // Reading one of these would end the whole test process, so they are left to the death test
    // below.
    if (kNotUtf8.contains(name)) continue;
    use_as_manifest(name);
    console_flush();
    ::testing::internal::CaptureStdout();
    const std::optional<std::string> result = read_package_name();
    console_flush();
    const std::string output = ::testing::internal::GetCapturedStdout();
    const bool rejected = !result &&
                          output.starts_with("Failed to parse Cargo.toml: ") &&
                          output.ends_with("\n\n");
    if (rejected) ++reported;
    // Equality is the failure: a document outside kValidOnceTrimmed has to be rejected, and one
    // inside it must not be.
    if (rejected == kValidOnceTrimmed.contains(name)) failed.push_back(name);
  }
  // 492 documents less the 9 that are not UTF-8 and the 8 valid once trimmed leaves 475.
  EXPECT_EQ(reported, 475u);
  EXPECT_TRUE(failed.empty())
      << failed.size() << " handled wrongly:" << joined(failed);
}

using TomlSuiteDeathTest = TomlSuite;

TEST_F(TomlSuiteDeathTest, DocumentsThatAreNotUtf8StopTheProcess) {
  for (const std::string& name : kNotUtf8) {
    SCOPED_TRACE(name);
    use_as_manifest(name);
    // The read runs in a child process, so the stop ends only the child and the loop goes on; the
    // message is matched against the child's standard error.
    EXPECT_DEATH(read_package_name(),
                 "Failed to read Cargo.toml: stream did not contain valid "
                 "UTF-8");
  }
}

}  // namespace
}  // namespace brax
