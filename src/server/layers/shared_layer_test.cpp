// The layer key: every setting that changes how the dependencies compile
// changes it; nothing else does.
#include "server/layers/shared_layer.h"

#include <gtest/gtest.h>

#include <functional>

namespace brax::server {
namespace {

// Works by changing one input at a time and comparing the key with that of an unchanged base.
TEST(LayerKeyTest, EverySettingThatReachesTheCompilerChangesTheKey) {
  CacheSetup base;
  base.target = "armv7-unknown-linux-gnueabihf";
  base.profile = "release";
  base.compiler = "rustc 1.96.0 (commit ac68)\n/usr/bin/cargo\n/usr/bin/rustc";
  base.cargo_command = {"cargo", "build", "--release"};
  base.environment = {"RUSTC=/usr/bin/rustc"};
  base.cargo_config = "[source.crates-io]\nreplace-with = \"sealed\"\n";
  const std::string graph = "manifest Cargo.toml\n\"dependencies\" = {}\n";
  const std::string key = layer_key(base, graph);
  // Fatal on failure: a SHA-256 digest is 32 bytes, so its hex text has 64 characters.
  ASSERT_EQ(key.size(), 64u);
  // Asking twice shows the key is stable. Without this, a key that differed on every call would
  // pass all the inequality checks below.
  EXPECT_EQ(layer_key(base, graph), key);

  struct Case {
    const char* what;
    std::function<void(CacheSetup&)> change;
  };
  const Case kCases[] = {
      {"target", [](CacheSetup& s) { s.target = "aarch64-unknown-linux-gnu"; }},
      {"profile", [](CacheSetup& s) { s.profile = "dev"; }},
      {"toolchain", [](CacheSetup& s) { s.toolchain = "old"; }},
      {"compiler", [](CacheSetup& s) { s.compiler += "x"; }},
      {"command", [](CacheSetup& s) { s.cargo_command.push_back("-v"); }},
      {"--build-env",
       [](CacheSetup& s) { s.environment.push_back("OPENSSL_STATIC=1"); }},
      {"cargo settings", [](CacheSetup& s) { s.cargo_config += "\n"; }},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    // Each case starts from a fresh copy of the base, so changes don't pile up and a difference in
    // the key comes from that one field.
    CacheSetup changed = base;
    test.change(changed);
    EXPECT_NE(layer_key(changed, graph), key);
  }
  // The settings stay equal here, so a single added space shows that the graph text itself enters
  // the key.
  EXPECT_NE(layer_key(base, graph + " "), key);
}

}  // namespace
}  // namespace brax::server
