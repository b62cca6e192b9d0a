// A project's toolchain pins: the toolchain file in both forms, manifests'
// rust-version, what is read from a real tree (links refused), and the
// choice among the server's toolchains.
#include "server/sandbox/toolchain_pin.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;
using brax::testing::write_file;

// Compares all fields in each case, so the table also fixes what stays empty: a file with a fault
// must leave the channel and both lists unset.
TEST(ToolchainPinTest, ReadsTheToolchainFile) {
  struct Case {
    const char* file;
    const char* text;
    const char* channel;
    std::vector<std::string> components;
    std::vector<std::string> targets;
    const char* fault_part;  // "" for none
  };
  // The fourth case has the older file name but TOML content, which its bracket and equals sign
  // give away. The second has a `profile` key, which must be passed over without a fault.
  const Case kCases[] = {
      {"rust-toolchain.toml",
       "[toolchain]\nchannel = \"1.80.0\"\n",
       "1.80.0",
       {},
       {},
       ""},
      {"rust-toolchain.toml",
       "[toolchain]\nchannel = \"stable\"\ncomponents = [\"rustfmt\", "
       "\"miri\"]\ntargets = [\"wasm32-unknown-unknown\"]\nprofile = "
       "\"minimal\"\n",
       "stable",
       {"rustfmt", "miri"},
       {"wasm32-unknown-unknown"},
       ""},
      {"rust-toolchain",
       "nightly-2024-05-01\n",
       "nightly-2024-05-01",
       {},
       {},
       ""},
      {"rust-toolchain",
       "[toolchain]\nchannel = \"beta\"\n",
       "beta",
       {},
       {},
       ""},
      {"rust-toolchain.toml",
       "[toolchain\nchannel = 1",
       "",
       {},
       {},
       "rust-toolchain.toml is not valid TOML (line 1"},
      {"rust-toolchain.toml",
       "channel = \"1.80\"\n",
       "",
       {},
       {},
       "has no [toolchain] table"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.text);
    const ToolchainFile file = read_toolchain_file(test.file, test.text);
    EXPECT_EQ(file.file, test.file);
    EXPECT_EQ(file.channel, test.channel);
    EXPECT_EQ(file.components, test.components);
    EXPECT_EQ(file.targets, test.targets);
    // An empty `fault_part` demands that there is no fault at all. Otherwise only a part is looked
    // for, because the TOML library's own wording follows the line number.
    if (*test.fault_part == '\0')
      EXPECT_EQ(file.fault, "");
    else
      EXPECT_NE(file.fault.find(test.fault_part), std::string::npos)
          << file.fault;
  }
}

// Covers both spellings of an inherited version and the ways to get nothing: no version to
// inherit, no rust-version key, no [package] and text that is not TOML.
TEST(ToolchainPinTest, ReadsRustVersionOfAManifest) {
  struct Case {
    const char* text;
    const char* inherited;
    std::optional<std::string> version;
  };
  // Inheriting must be asked for: the fourth case is handed 1.75 but yields nothing, as its
  // package has no rust-version key.
  const Case kCases[] = {
      {"[package]\nname = \"a\"\nrust-version = \"1.70\"\n", "", "1.70"},
      {"[package]\nname = \"a\"\nrust-version.workspace = true\n", "1.75",
       "1.75"},
      {"[package]\nname = \"a\"\nrust-version = { workspace = true }\n", "",
       std::nullopt},
      {"[package]\nname = \"a\"\n", "1.75", std::nullopt},
      {"[workspace]\nmembers = [\"a\"]\n", "", std::nullopt},
      {"not toml [", "", std::nullopt},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.text);
    const std::optional<VersionNeed> need =
        read_rust_version(test.text, test.inherited);
    // Has to be an ASSERT, since the lines below read *test.version whenever `need` is set.
    ASSERT_EQ(need.has_value(), test.version.has_value());
    if (need) {
      EXPECT_EQ(need->version, *test.version);
      EXPECT_EQ(need->package, "a");
    }
  }
  EXPECT_EQ(workspace_rust_version(
                "[workspace]\n[workspace.package]\nrust-version = \"1.75\"\n"),
            "1.75");
}

// Sets decoys around two real manifests. They ask for 1.99 or nightly, so reading one would show
// up as an extra entry or as a toolchain file.
TEST(ToolchainPinTest, ReadsATreeWithoutFollowingLinks) {
  TempDir project;
  // Has no [package], so it lends its 1.70 to a/Cargo.toml but gets no entry of its own; that is
  // why two entries are expected below and not three.
  write_file(project.path() / "Cargo.toml",
             "[workspace]\nmembers = [\"a\", \"b\"]\n[workspace.package]\n"
             "rust-version = \"1.70\"\n");
  write_file(project.path() / "a/Cargo.toml",
             "[package]\nname = \"a\"\nrust-version.workspace = true\n");
  write_file(project.path() / "b/Cargo.toml",
             "[package]\nname = \"b\"\nrust-version = \"1.72.1\"\n");
  // cargo's output and a linked manifest are not the project's pins.
  write_file(project.path() / "target/x/Cargo.toml",
             "[package]\nname = \"t\"\nrust-version = \"1.99\"\n");
  // Holds the files the links lead to, outside the project, so they can only be reached by
  // following a link.
  TempDir outside;
  write_file(outside.path() / "Cargo.toml",
             "[package]\nname = \"o\"\nrust-version = \"1.99\"\n");
  write_file(outside.path() / "rust-toolchain.toml",
             "[toolchain]\nchannel = \"nightly\"\n");
  fs::create_directories(project.path() / "c");
  // Three kinds of link are tried: a manifest inside a real directory, a whole directory, and the
  // toolchain file at the top.
  fs::create_symlink(outside.path() / "Cargo.toml",
                     project.path() / "c/Cargo.toml");
  fs::create_directory_symlink(outside.path(), project.path() / "d");
  fs::create_symlink(outside.path() / "rust-toolchain.toml",
                     project.path() / "rust-toolchain.toml");

  ProjectPins pins = read_project_pins(project.path());
  EXPECT_FALSE(pins.has_toolchain_file);
  // An ASSERT because the entries are indexed next. Their order is certain, as read_project_pins
  // sorts by manifest path whatever order the directory has.
  ASSERT_EQ(pins.rust_versions.size(), 2u);
  EXPECT_EQ(pins.rust_versions[0].manifest, "a/Cargo.toml");
  EXPECT_EQ(pins.rust_versions[0].version, "1.70");
  EXPECT_EQ(pins.rust_versions[1].manifest, "b/Cargo.toml");
  EXPECT_EQ(pins.rust_versions[1].version, "1.72.1");

  // Both forms there: rustup reads rust-toolchain.
  fs::remove(project.path() / "rust-toolchain.toml");
  // The remove above took away the link and not the file it led to, so this path is now free for a
  // regular file.
  write_file(project.path() / "rust-toolchain.toml",
             "[toolchain]\nchannel = \"1.80\"\n");
  // The two files name different channels, so the result shows which was read. This one is the
  // bare form, whose newline must not end up in the channel.
  write_file(project.path() / "rust-toolchain", "1.81\n");
  pins = read_project_pins(project.path());
  ASSERT_TRUE(pins.has_toolchain_file);
  EXPECT_EQ(pins.toolchain_file.file, "rust-toolchain");
  EXPECT_EQ(pins.toolchain_file.channel, "1.81");
}

// An identified toolchain made without running rustc. All get the same components and targets, and
// both miri and wasm32-unknown-unknown are left out on purpose for the refusal cases to ask for.
Toolchain offered(const char* name, const char* release) {
  Toolchain toolchain;
  toolchain.name = name;
  toolchain.release = release;
  toolchain.components = {"cargo", "rustc", "rust-std", "clippy"};
  toolchain.targets = {"armv7-unknown-linux-gnueabihf",
                       "x86_64-unknown-linux-gnu"};
  return toolchain;
}

// A null channel stands for a project without a toolchain file, and components and targets are
// then dropped. Each version becomes a need of package hello in Cargo.toml, hence the "hello
// (Cargo.toml)" in the expected refusals.
ProjectPins pinned(const char* channel, std::vector<std::string> versions = {},
                   std::vector<std::string> components = {},
                   std::vector<std::string> targets = {}) {
  ProjectPins pins;
  if (channel != nullptr) {
    pins.has_toolchain_file = true;
    pins.toolchain_file.file = "rust-toolchain.toml";
    pins.toolchain_file.channel = channel;
    pins.toolchain_file.components = std::move(components);
    pins.toolchain_file.targets = std::move(targets);
  }
  for (const std::string& version : versions)
    pins.rust_versions.push_back({"Cargo.toml", "hello", version});
  return pins;
}

// Notes and refusals are compared as whole lines, so a change of wording in choose_toolchain has
// to be made here too.
TEST(ToolchainPinTest, ChoosesAToolchainOrSaysWhyNone) {
  // The cases hold pointers to these lists, so they must be declared before the table and live as
  // long. In `two` the default is the newer compiler, and index 1 is reached only through a pin.
  const std::vector<Toolchain> one = {offered("", "1.96.0")};
  const std::vector<Toolchain> two = {offered("", "1.96.0"),
                                      offered("old", "1.63.0")};
  struct Case {
    const char* name;
    ProjectPins pins;
    const std::vector<Toolchain>* offered;
    std::size_t chosen;
    const char* note;
    const char* refusal;
  };
  // The gap between 1.63.0 and 1.96.0 tests the substitution: a pin of 1.70 goes up to 1.96.0,
  // while 1.60.0 goes only to 1.63.0, the nearest release above it.
  const Case kCases[] = {
      {"no pin", pinned(nullptr), &one, 0, "", ""},
      {"older rust-version", pinned(nullptr, {"1.70", "1.56.1"}), &one, 0, "",
       ""},
      {"rust-version of this release", pinned(nullptr, {"1.96"}), &one, 0, "",
       ""},
      {"newer rust-version", pinned(nullptr, {"1.70", "1.97"}), &one, 0, "",
       "hello (Cargo.toml) needs rust-version 1.97; this server has rustc "
       "1.96.0"},
      {"stable", pinned("stable"), &one, 0, "", ""},
      {"stable with a host", pinned("stable-x86_64-unknown-linux-gnu"), &one, 0,
       "", ""},
      {"older stable", pinned("1.80.0"), &one, 0,
       "rust-toolchain.toml pins 1.80.0; this server builds with 1.96.0", ""},
      {"this release", pinned("1.96"), &one, 0, "", ""},
      {"newer stable", pinned("1.99.0"), &one, 0, "",
       "rust-toolchain.toml pins 1.99.0; this server has rustc 1.96.0"},
      {"nightly", pinned("nightly"), &one, 0, "",
       "rust-toolchain.toml asks for the nightly channel; this server has "
       "rustc 1.96.0"},
      {"a dated nightly", pinned("nightly-2024-05-01"), &two, 0, "",
       "rust-toolchain.toml asks for the nightly-2024-05-01 channel; this "
       "server has rustc 1.96.0 and 1.63.0"},
      {"beta", pinned("beta"), &one, 0, "",
       "rust-toolchain.toml asks for the beta channel; this server has rustc "
       "1.96.0"},
      {"a component it has", pinned("stable", {}, {"clippy-preview"}), &one, 0,
       "", ""},
      {"a component it lacks", pinned("stable", {}, {"clippy", "miri"}), &one,
       0, "",
       "rust-toolchain.toml asks for the component miri; rustc 1.96.0 here "
       "has cargo, rustc, rust-std, clippy"},
      {"a target it lacks",
       pinned("1.96.0", {}, {}, {"wasm32-unknown-unknown"}), &one, 0, "",
       "rust-toolchain.toml asks for the target wasm32-unknown-unknown; rustc "
       "1.96.0 here has the standard library of "
       "armv7-unknown-linux-gnueabihf, x86_64-unknown-linux-gnu"},
      {"the old release by version", pinned("1.63.0"), &two, 1, "", ""},
      {"the old release by name", pinned("old"), &two, 1, "", ""},
      {"between the two", pinned("1.70"), &two, 0,
       "rust-toolchain.toml pins 1.70; this server builds with 1.96.0", ""},
      {"older than both", pinned("1.60.0"), &two, 1,
       "rust-toolchain.toml pins 1.60.0; this server builds with 1.63.0", ""},
      {"pinned below its rust-version", pinned("1.63", {"1.70"}), &two, 1, "",
       "hello (Cargo.toml) needs rust-version 1.70; rust-toolchain.toml picks "
       "rustc 1.63.0"},
      {"not a version", pinned(nullptr, {"1.x"}), &one, 0, "",
       "Cargo.toml has rust-version \"1.x\", which is not a version"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    const ToolchainChoice choice = choose_toolchain(test.pins, *test.offered);
    EXPECT_EQ(choice.refusal, test.refusal);
    // After a refusal the index means nothing: in "pinned below its rust-version" it has already
    // moved to 1 when the build is refused.
    if (*test.refusal != '\0') continue;
    EXPECT_EQ(choice.toolchain, test.chosen);
    EXPECT_EQ(choice.note, test.note);
  }

  // A rust-version the default misses picks a newer offered one.
  const std::vector<Toolchain> old_default = {offered("", "1.63.0"),
                                              offered("new", "1.96.0")};
  // Needs a list whose default is the old compiler; with `two`, index 0 already meets 1.70 and
  // nothing would move.
  const ToolchainChoice newer =
      choose_toolchain(pinned(nullptr, {"1.70"}), old_default);
  EXPECT_EQ(newer.refusal, "");
  EXPECT_EQ(newer.toolchain, 1u);
  // A compiler that did not say its version is not held to any pin.
  const ToolchainChoice unknown =
      choose_toolchain(pinned("nightly", {"1.99"}), {Toolchain{}});
  // The empty release of the first entry ends the choice before any pin is looked at, so not even
  // nightly, refused in the table above, leads to a refusal.
  EXPECT_EQ(unknown.refusal, "");
}

}  // namespace
}  // namespace brax::server
