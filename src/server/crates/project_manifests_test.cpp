// Project layouts as uploads bring them: what the server reads of their
// manifests, and that a link in the upload leads it nowhere.
#include "server/crates/project_manifests.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;
using brax::testing::write_file;

// The text in rest follows the [package] keys directly, so it has to open a table of its own for
// anything that is not a package key.
std::string package(const std::string& name, const std::string& rest = "") {
  return "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\n" + rest;
}

// Repeats the end of the messages built in project_manifests.cpp; the two have to change together.
constexpr const char* kLeaves =
    " leaves the uploaded folder; run brax_client.exe in the folder that "
    "holds both (the workspace root)";

// Each row is written out as an upload, then read; both the label and the list of outside paths
// must match, the list in order too.
TEST(ProjectManifestsTest, PackagesMembersAndPathsOutOfTheUpload) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // the upload
    std::string label;
    std::vector<std::string> outside;
  };
  const Case kCases[] = {
      {"one package", {{"Cargo.toml", package("demo")}}, "demo", {}},
      {"a path dependency out of the folder",
       {{"Cargo.toml",
         package("app",
                 "[dependencies]\ncommon = { path = \"../common\" }\n")}},
       "app",
       {"Cargo.toml: the path dependency common (path = \"../common\")" +
        std::string(kLeaves)}},
      {"a virtual workspace, members by glob and by name, one excluded",
       {{"Cargo.toml",
         "[workspace]\nmembers = [\"crates/*\", \"tool\"]\n"
         "exclude = [\"crates/old\"]\n"},
        {"crates/beta/Cargo.toml", package("beta")},
        {"crates/alpha/Cargo.toml", package("alpha")},
        {"crates/old/Cargo.toml", package("old")},
        {"tool/Cargo.toml", package("tool")}},
       "alpha, beta, tool",
       {}},
      {"a member's dependency out of the folder, through another member",
       {{"Cargo.toml", "[workspace]\nmembers = [\"app\"]\n"},
        {"app/Cargo.toml",
         package("app", "[dependencies]\nlib = { path = \"../lib\" }\n")},
        {"lib/Cargo.toml", package("lib",
                                   "[target.'cfg(unix)'.dev-dependencies]\n"
                                   "far = { path = \"../../far\" }\n")}},
       "app",
       {"lib/Cargo.toml: the path dependency far (path = \"../../far\")" +
        std::string(kLeaves)}},
      {"a member and a patch out of the folder, an absolute path",
       {{"Cargo.toml",
         "[workspace]\nmembers = [\"../elsewhere\"]\n"
         "[patch.crates-io]\nserde = { path = \"/opt/serde\" }\n"}},
       "unknown",
       {"Cargo.toml: the workspace member \"../elsewhere\"" +
            std::string(kLeaves),
        "Cargo.toml: the path dependency serde (path = \"/opt/serde\")" +
            std::string(kLeaves)}},
      {"a manifest that is not TOML is left to cargo",
       {{"Cargo.toml", "[package\nname = "}},
       "unknown",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir project;
    for (const auto& [name, text] : c.files) write_file(project / name, text);
    const ProjectManifests read = read_project_manifests(project.path());
    EXPECT_EQ(package_label(read, "unknown"), c.label);
    EXPECT_EQ(read.outside_paths, c.outside);
  }
}

// Covers a linked directory reached by glob, one reached by name, and a real directory whose
// Cargo.toml is itself a link.
TEST(ProjectManifestsTest, LinksInTheUploadAreNotFollowed) {
  // Outside the upload: manifests whose contents would show if read.
  TempDir outside;
  write_file(outside / "member/Cargo.toml", package("outside_member"));
  // Read as the manifest of crates/real2, "../../../x" would climb one level above the project and
  // add an outside path, so the last check would notice it.
  write_file(outside / "Cargo.toml",
             package("outside_top",
                     "[dependencies]\nx = { path = \"../../../x\" }\n"));
  TempDir project;
  write_file(project / "Cargo.toml",
             "[workspace]\nmembers = [\"crates/*\", \"named\"]\n");
  write_file(project / "crates/real/Cargo.toml", package("real"));
  fs::create_directory_symlink(outside / "member", project / "crates/linked");
  fs::create_directory_symlink(outside / "member", project / "named");
  // Writing the file and removing it again leaves an empty crates/real2 for the link to go into.
  write_file(project / "crates/real2/Cargo.toml", package("real2"));
  fs::remove(project / "crates/real2/Cargo.toml");
  fs::create_symlink(outside / "Cargo.toml",
                     project / "crates/real2/Cargo.toml");
  // fs::exists follows links, so these lines prove that the targets can be reached; with dangling
  // links the test would pass without showing anything.
  ASSERT_TRUE(fs::exists(project / "crates/linked/Cargo.toml"));
  ASSERT_TRUE(fs::exists(project / "crates/real2/Cargo.toml"));

  const ProjectManifests read = read_project_manifests(project.path());
  // Of all the directories the two patterns name, only crates/real has a manifest that can be read
  // without following a link.
  EXPECT_EQ(read.members, std::vector<std::string>{"real"});
  EXPECT_TRUE(read.outside_paths.empty());
}

}  // namespace
}  // namespace brax::server
