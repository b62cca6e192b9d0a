// The build cache on real directories: one entry per key, a busy entry's
// second user builds in a throw-away one, least recently used entries go
// first, and what one identity's build left is not in another's entry.
#include "server/cache/build_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::read_file;
using brax::testing::TempDir;
using brax::testing::write_file;

constexpr std::uint64_t MiB = 1 << 20;

// The lease of `key`, which the test expects to get.
std::unique_ptr<CacheLease> acquire(BuildCache& cache, const CacheKey& key,
                                    const std::string& job_id) {
  std::string reason;
  std::unique_ptr<CacheLease> lease = cache.acquire(key, job_id, &reason);
  EXPECT_NE(lease, nullptr) << reason;
  return lease;
}

TEST(BuildCacheTest, EachKeyHasItsOwnEntryName) {
  const CacheKey kKeys[] = {
      {"alice", "hello", "armv7-unknown-linux-gnueabihf"},
      {"bob", "hello", "armv7-unknown-linux-gnueabihf"},
      {"alice", "wordcount", "armv7-unknown-linux-gnueabihf"},
      {"alice", "hello", ""},
      // Parts that would run together if they were only joined.
      {"alice", "hellox", ""},
      {"alicehello", "x", ""},
      {"../..", "/etc", "x"},
      // Two projects of the same package name.
      {"alice", "app", "", "one"},
      {"alice", "app", "", "two"},
  };
  const std::string secret(32, 's');
  std::set<std::string> names;
  for (const CacheKey& key : kKeys) {
    SCOPED_TRACE(key.identity + "|" + key.package + "|" + key.target + "|" +
                 key.project);
    const std::string name = cache_entry_name(key, secret).value();
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name, cache_entry_name(key, secret));
    // Nobody without the server's secret can work out the name.
    EXPECT_NE(name, cache_entry_name(key, std::string(32, 't')));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(kKeys));
}

TEST(BuildCacheTest, TheSecretIsMadeOnceAndKept) {
  TempDir state;
  const CacheKey key = {"alice", "hello", "t", "project"};
  std::string name;
  {
    BuildCache cache(state / "cache", 10 * MiB);
    name = cache.entry_name(key).value();
    EXPECT_EQ(fs::status(state / "cache/key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(BuildCache(state / "cache", 10 * MiB).entry_name(key), name);
  TempDir other;
  EXPECT_NE(BuildCache(other / "cache", 10 * MiB).entry_name(key), name);
}

TEST(BuildCacheTest, ClearingRemovesLinksNotWhatTheyPointTo) {
  TempDir state;
  TempDir outside;
  write_file(outside / "precious", "kept");
  BuildCache cache(state / "cache", 10 * MiB);
  const auto lease = acquire(cache, {"alice", "hello", "t"}, "job1");
  fs::create_directory_symlink(outside.path(),
                               lease->target_directory() / "release");
  fs::create_symlink(outside / "precious", lease->target_directory() / "file");
  EXPECT_TRUE(lease->clear().ok());
  EXPECT_TRUE(fs::is_empty(lease->target_directory()));
  EXPECT_EQ(read_file(outside / "precious"), "kept");
}

TEST(BuildCacheTest, AnEntryIsKeptForItsKeyAndNeverShared) {
  TempDir state;
  BuildCache cache(state / "cache", 10 * MiB);
  const CacheKey alice = {"alice", "hello", "t"};
  const CacheKey bob = {"bob", "hello", "t"};
  fs::path alice_entry;
  fs::path throw_away;
  {
    const auto lease = acquire(cache, alice, "job1");
    EXPECT_TRUE(lease->warm());
    EXPECT_TRUE(fs::is_directory(lease->target_directory()));
    write_file(lease->target_directory() / "release/hello", "built");
    alice_entry = lease->directory();

    // The same key while the entry is held: a throw-away entry.
    const auto second = acquire(cache, alice, "job2");
    EXPECT_FALSE(second->warm());
    EXPECT_NE(second->directory(), alice_entry);
    EXPECT_FALSE(fs::exists(second->target_directory() / "release/hello"));
    throw_away = second->directory();
    const auto other = acquire(cache, bob, "job3");
    EXPECT_TRUE(other->warm());
    EXPECT_FALSE(fs::exists(other->target_directory() / "release/hello"));
    EXPECT_NE(other->directory(), alice_entry);
    EXPECT_EQ(other->directory().parent_path(), alice_entry.parent_path());
  }
  EXPECT_FALSE(fs::exists(throw_away));
  const auto again = acquire(cache, alice, "job4");
  EXPECT_TRUE(again->warm());
  EXPECT_EQ(again->directory(), alice_entry);
  EXPECT_EQ(read_file(again->target_directory() / "release/hello"), "built");

  EXPECT_TRUE(again->clear().ok());
  EXPECT_TRUE(fs::is_directory(again->target_directory()));
  EXPECT_FALSE(fs::exists(again->target_directory() / "release/hello"));
}

TEST(BuildCacheTest, LeastRecentlyUsedEntriesAreEvictedFirst) {
  TempDir state;
  // Room for two entries of 1 MiB and their directories, not three.
  BuildCache cache(state / "cache", 2 * MiB + MiB / 2);
  const auto use = [&](const std::string& package) {
    const auto lease = acquire(cache, {"anonymous", package, ""}, package);
    write_file(lease->target_directory() / "blob",
               std::string(MiB, package[0]));
  };
  const auto held = [&] {
    std::string which;
    for (const char* package : {"a", "b", "c", "d"})
      if (cache.holds({"anonymous", package, ""})) which += package;
    return which;
  };
  struct Step {
    const char* package;
    const char* held_after;
  };
  const Step kSteps[] = {
      {"a", "a"},  {"b", "ab"}, {"c", "bc"},  // a is the oldest
      {"b", "bc"}, {"d", "bd"},               // c is older than b now
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.package);
    use(step.package);
    EXPECT_EQ(held(), step.held_after);
    EXPECT_LE(cache.size(), 2 * MiB + MiB / 2);
  }
  // The two entries beside the secret.
  EXPECT_EQ(std::distance(fs::directory_iterator(state / "cache"),
                          fs::directory_iterator()),
            3);

  // A restarted server keeps the entries.
  BuildCache restarted(state / "cache", 2 * MiB + MiB / 2);
  EXPECT_TRUE(restarted.holds({"anonymous", "b", ""}));
  EXPECT_TRUE(restarted.holds({"anonymous", "d", ""}));
  EXPECT_GE(restarted.size(), 2 * MiB);
}

// Whoever holds the most loses first, whatever the order of use: a sparse
// file counts what it would take once copied, and many tiny files the
// blocks they really take.
TEST(BuildCacheTest, TheLargestHolderLosesItsEntriesFirst) {
  TempDir state;
  BuildCache cache(state / "cache", 2 * MiB + MiB / 2);
  const auto use = [&](const std::string& identity, const std::string& package,
                       const std::function<void(const fs::path&)>& fill) {
    const auto lease = acquire(cache, {identity, package, ""}, package);
    fill(lease->target_directory());
  };
  const auto blob = [](const fs::path& target) {
    write_file(target / "blob", std::string(MiB, 'x'));
  };
  const auto sparse = [](const fs::path& target) {
    write_file(target / "sparse", "");
    fs::resize_file(target / "sparse", 64 * MiB);
  };
  const auto tiny_files = [](const fs::path& target) {
    for (int i = 0; i < 400; ++i)
      write_file(target / ("tiny" + std::to_string(i)), "x");
  };
  const auto held = [&] {
    std::string which;
    for (const auto& [identity, package] :
         std::vector<std::pair<std::string, std::string>>{
             {"bob", "b"}, {"alice", "a1"}, {"alice", "a2"}, {"alice", "s"}})
      if (cache.holds({identity, package, ""})) which += package + " ";
    return which;
  };
  use("bob", "b", blob);
  use("alice", "a1", blob);
  EXPECT_EQ(held(), "b a1 ");
  // Bob's entry is the oldest, but Alice holds two.
  use("alice", "a2", blob);
  EXPECT_EQ(held(), "b a2 ");
  // 64 MiB that hold no blocks: all of Alice's go, none of Bob's.
  use("alice", "s", sparse);
  EXPECT_EQ(held(), "b ");
  // 400 files of a byte take 1.6 MiB of blocks, not 400 bytes.
  use("alice", "a1", tiny_files);
  EXPECT_EQ(held(), "b ");
  EXPECT_LE(cache.size(), 2 * MiB + MiB / 2);

  // A restarted server still knows whose entries are whose: of three
  // entries of 1 MiB, Alice's older one goes, not Bob's oldest.
  use("alice", "a2", blob);
  BuildCache restarted(state / "cache", 2 * MiB + MiB / 2);
  {
    const auto lease = acquire(restarted, {"alice", "a1", ""}, "a1");
    blob(lease->target_directory());
  }
  EXPECT_TRUE(restarted.holds({"bob", "b", ""}));
  EXPECT_FALSE(restarted.holds({"alice", "a2", ""}));
  EXPECT_TRUE(restarted.holds({"alice", "a1", ""}));
}

TEST(BuildCacheTest, ASizeOfZeroKeepsNothing) {
  TempDir state;
  BuildCache cache(state / "cache", 0);
  fs::path directory;
  {
    const auto lease = acquire(cache, {"anonymous", "hello", ""}, "job1");
    EXPECT_FALSE(lease->warm());
    directory = lease->directory();
    EXPECT_TRUE(fs::is_directory(directory));
  }
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_FALSE(cache.holds({"anonymous", "hello", ""}));
}

TEST(BuildCacheTest, AStartRemovesWhatAStoppedServerLeftBehind) {
  TempDir state;
  write_file(state / "cache/job-0123/target/x", "x");
  write_file(state / "cache/retired-1/target/x", "x");
  BuildCache cache(state / "cache", 10 * MiB);
  EXPECT_EQ(std::distance(fs::directory_iterator(state / "cache"),
                          fs::directory_iterator()),
            1);
  EXPECT_TRUE(fs::exists(state / "cache/key"));
}

}  // namespace
}  // namespace brax::server
