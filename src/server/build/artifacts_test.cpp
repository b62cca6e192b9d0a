// Which build products are artifacts, and the archive made of them, read back
// by Python's zipfile.
#include "server/build/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::write_file;

// Each row pairs a name and mode with the expected verdict. The two "app" rows differ only in
// mode, so a plain name counts through its execute bit, and 0700 shows that the owner's bit is
// enough. Libraries count by their last extension even at 0644, which is why "notes.so.txt" and
// the bare ".so" do not.
TEST(ArtifactsTest, ExecutablesAndLibrariesCount) {
  struct Case {
    const char* name;
    unsigned mode;
    bool artifact;
  };
  const Case kCases[] = {
      {"app", 0755, true},           {"app", 0644, false},
      {"app.d", 0644, false},        {"libx.rlib", 0644, true},
      {"libx.so", 0644, true},       {"libx.a", 0644, true},
      {"x.dll", 0644, true},         {"libx.dylib", 0644, true},
      {"notes.so.txt", 0644, false}, {".so", 0644, false},
      {"run.sh", 0700, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_artifact(c.name, c.mode), c.artifact);
  }
}

// The odd mode 0751 shows that the archive keeps the file's real permissions rather than a fixed
// 0755.
TEST(ArtifactsTest, ZipHoldsTheArtifactsWithTheirModes) {
  TempDir project;
  const auto release = project / "target/release";
  write_file(release / "app", std::string(100000, 'a'));
  ::chmod((release / "app").c_str(), 0751);
  write_file(release / "libdemo.rlib", "rlib");
  write_file(release / "app.d", "deps");
  // An executable below deps/ and a symbolic link to one are both missing from the expected
  // listing.
  write_file(release / "deps/app-123", "nested");
  ::chmod((release / "deps/app-123").c_str(), 0755);
  std::filesystem::create_symlink("app", release / "link");

  std::string error;
  const std::optional<Bytes> archive =
      zip_artifacts(project.path(), "release", &error);
  ASSERT_TRUE(archive) << error;
  write_file(project / "a.zip", as_text(*archive));
  // The upper 16 bits of external_attr hold the Unix mode, and create_system 3 means Unix. So
  // 0o100751 is the regular-file bit 0o100000 plus 0751.
  const auto listed = run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "for i in z.infolist():\n"
       "  print(i.filename, oct(i.external_attr >> 16), i.create_system,\n"
       "        len(z.read(i)))",
       (project / "a.zip").string()});
  EXPECT_EQ(listed.out,
            "release/app 0o100751 3 100000\n"
            "release/libdemo.rlib 0o100644 3 4\n")
      << listed.err;
}

TEST(ArtifactsTest, NothingToHandBack) {
  TempDir project;
  std::string error;
  EXPECT_FALSE(zip_artifacts(project.path(), "release", &error));
  EXPECT_EQ(error, "the build left no target/release directory");
  // The directory now exists but holds nothing that qualifies, so the second message is expected
  // instead of the first.
  write_file(project / "target/release/notes.txt", "x");
  EXPECT_FALSE(zip_artifacts(project.path(), "release", &error));
  EXPECT_EQ(error,
            "the build left no executables or libraries in target/release");
}

}  // namespace
}  // namespace brax::server
