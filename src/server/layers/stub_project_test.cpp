// The stub project and its graph text: what decides how the registry crates
// compile changes the graph, what only names the project does not, and no
// file of the project's own code reaches the stub.
#include "server/layers/stub_project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;
using brax::testing::write_file;

// Two entries on purpose: `app` has no source, as the project's own package, and `hex` comes from
// the registry. Only `hex` reaches the graph and the crate count.
constexpr char kLock[] =
    "version = 3\n\n[[package]]\nname = \"app\"\nversion = \"0.1.0\"\n"
    "dependencies = [\"hex\"]\n\n[[package]]\nname = \"hex\"\n"
    "version = \"0.4.3\"\n"
    "source = \"registry+https://github.com/rust-lang/crates.io-index\"\n"
    "checksum = "
    "\"7f24254aa9a54b5c858eaee2f5bccdb46aaf0e486a595ed5fd8f86ba55232a70\"\n";

// The `hex` line comes last, so a case can cut the text at the first "hex" and write another
// requirement, or append a new table to the end.
constexpr char kManifest[] =
    "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
    "build = \"build.rs\"\n\n[dependencies]\nhex = \"0.4\"\n";

using Files = std::map<std::string, std::string>;

// Lays the files out in a directory of its own and reads them back as a project. The result holds
// only text, so it stays usable after the directory object ends with this call.
StubProject stub_of(const Files& files) {
  TempDir project;
  for (const auto& [name, text] : files) write_file(project / name, text);
  return make_stub_project(project.path());
}

// Takes the map by value, so `kBase` stays as it is. A name already present is replaced, a new one
// is added, and calls nest to change several files.
Files with(Files files, const std::string& name, const std::string& text) {
  files[name] = text;
  return files;
}

const Files kBase = {{"Cargo.toml", kManifest},
                     {"Cargo.lock", kLock},
                     {"build.rs", "fn main() { panic!() }"},
                     {"src/main.rs", "fn main() {}"}};

// Each case is compared with the graph of `kBase`, and `same` says whether the change may show in
// it.
TEST(StubProjectTest, TheGraphFollowsWhatCompilesTheCrates) {
  const std::string base = stub_of(kBase).graph;
  // An unusable project has an empty graph, so an empty base would make the comparisons below
  // meaningless.
  ASSERT_FALSE(base.empty());
  struct Case {
    const char* what;
    Files files;
    bool same;
  };
  const std::string manifest = kManifest;
  // The first three change only what the stub drops: names and versions, sources, targets, and
  // keys such as `description`. The others change a part that is kept: a dependency table, a
  // profile, the edition, a registry entry of the lock, or the set of manifests.
  const Case kCases[] = {
      {"another name, version and description",
       with(kBase, "Cargo.toml",
            "[package]\nname = \"other\"\nversion = \"2.0.0\"\n"
            "edition = \"2021\"\ndescription = \"x\"\n\n"
            "[dependencies]\nhex = \"0.4\"\n"),
       true},
      {"other sources", with(kBase, "src/main.rs", "fn main() { 1; }"), true},
      {"a binary target",
       with(kBase, "Cargo.toml", manifest + "\n[[bin]]\nname = \"x\"\n"), true},
      {"other features",
       with(kBase, "Cargo.toml",
            manifest.substr(0, manifest.find("hex")) +
                "hex = { version = \"0.4\", default-features = false }\n"),
       false},
      {"a profile setting",
       with(kBase, "Cargo.toml",
            manifest + "\n[profile.release]\nopt-level = 1\n"),
       false},
      {"another edition",
       with(kBase, "Cargo.toml",
            "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
            "edition = \"2018\"\n\n[dependencies]\nhex = \"0.4\"\n"),
       false},
      {"another locked checksum",
       with(kBase, "Cargo.lock",
            std::string(kLock).replace(std::string(kLock).find("7f24"), 4,
                                       "0000")),
       false},
      {"a member more",
       with(with(kBase, "Cargo.toml",
                 manifest + "\n[workspace]\nmembers = [\"tool\"]\n"),
            "tool/Cargo.toml",
            "[package]\nname = \"tool\"\nversion = \"0.1.0\"\n"),
       false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    const StubProject stub = stub_of(test.files);
    // Checked before the graph, because an unusable stub's empty graph would differ from the base
    // and let the `false` cases pass for the wrong reason.
    ASSERT_EQ(stub.unusable, "");
    EXPECT_EQ(stub.graph == base, test.same);
  }
}

TEST(StubProjectTest, NoCodeOfTheProjectReachesTheStub) {
  // This manifest points at project code in four ways: a build script, a linked library name, a
  // library path and a binary path. `evil.rs` would not even compile if it were carried over.
  const StubProject stub = stub_of(with(
      with(kBase, "Cargo.toml",
           "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
           "build = \"build.rs\"\nlinks = \"z\"\n\n[dependencies]\n"
           "hex = \"0.4\"\n\n[lib]\npath = \"evil.rs\"\nproc-macro = true\n"
           "\n[[bin]]\nname = \"tool\"\npath = \"tool.rs\"\n"),
      "evil.rs", "compile_error!(\"ran\");"));
  ASSERT_EQ(stub.unusable, "");
  Files files(stub.files.begin(), stub.files.end());
  // The three are Cargo.toml, the empty src/lib.rs and Cargo.lock. This count comes before the
  // lookups, since `operator[]` would add a missing src/lib.rs as an empty text and the next check
  // would then pass.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files["src/lib.rs"], "");
  EXPECT_EQ(files["Cargo.lock"], kLock);
  const std::string& manifest = files["Cargo.toml"];
  // The stub's writer quotes every key, so the searched texts do too. `proc-macro` is the one
  // setting kept from `[lib]`, as it decides that the dependencies are compiled for the host.
  for (const char* kept :
       {"\"build\" = false", "\"autobins\" = false", "\"proc-macro\" = true",
        "\"hex\" = \"0.4\"", "\"name\" = \"app\""})
    EXPECT_NE(manifest.find(kept), std::string::npos) << kept << manifest;
  // The build script's path gives way to `false`, while the library path, the binary table and
  // `links` are never copied into the stub's manifest.
  for (const char* gone : {"build.rs", "evil.rs", "tool.rs", "links"})
    EXPECT_EQ(manifest.find(gone), std::string::npos) << gone << manifest;
  EXPECT_EQ(stub.packages, std::vector<std::string>{"app"});
  // The lock lists two packages, but `app` has no source and so isn't counted.
  EXPECT_EQ(stub.registry_crates, 1u);
}

TEST(StubProjectTest, ProjectsALayerCannotServeSayWhy) {
  struct Case {
    const char* what;
    Files files;
    const char* says;
  };
  // `with` can only add or replace a file, so the lock is erased by hand.
  Files unlocked = kBase;
  unlocked.erase("Cargo.lock");
  const Case kCases[] = {
      {"no lock", unlocked, "no Cargo.lock"},
      {"its own cargo settings",
       with(kBase, ".cargo/config.toml", "[build]\nrustflags = [\"-O\"]\n"),
       ".cargo/config.toml"},
      {"patched crates",
       with(kBase, "Cargo.toml",
            std::string(kManifest) +
                "\n[patch.crates-io]\nhex = { path = \"hex\" }\n"),
       "patches crates"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    const StubProject stub = stub_of(test.files);
    // Only a telling part of the reason is compared, so its wording may change around it. A
    // project wrongly accepted has an empty reason and fails here.
    EXPECT_NE(stub.unusable.find(test.says), std::string::npos)
        << stub.unusable;
  }
}

}  // namespace
}  // namespace brax::server
