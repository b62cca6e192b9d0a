// The layer store on real directories: one build per key however many jobs
// ask at once, a failed build is not retried, eviction spares the layers
// jobs hold, and publishing copies only regular files and directories,
// leaving out what the caller names.
#include "server/layers/layer_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::read_file;
using brax::testing::TempDir;
using brax::testing::write_file;

// 64 hex digits each, the only form of name that a later start keeps as a layer.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');

// A builder leaving `bytes` bytes in the tree's release/lib.rlib.
LayerBuilder writes(std::size_t bytes, int* calls = nullptr) {
  return [bytes, calls](const LayerWork& work) {
    if (calls) ++*calls;
    write_file(work.cache_entry / "target/release/lib.rlib",
               std::string(bytes, 'x'));
    return Outcome::success();
  };
}

// Passes no leave_out filter and a stop that is never set. A caller that ignores the result gives
// its lease back at the end of that statement.
LayerUse acquire(LayerStore& store, const std::string& key,
                 const LayerBuilder& build) {
  static const std::atomic<bool> kRunning{false};
  return store.acquire(key, "job-" + key.substr(0, 4), build, nullptr,
                       kRunning);
}

// The first thread to get the mutex builds; the other three wait or find the layer published, and
// count as hits either way.
TEST(LayerStoreTest, JobsAskingAtOnceShareOneBuild) {
  TempDir state;
  LayerStore store(state / "layers", 1 << 30);
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  // Keeps the build open until release is set, so the other threads can arrive while the key is
  // still claimed.
  const LayerBuilder slow = [&](const LayerWork& work) {
    ++builds;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write_file(work.cache_entry / "target/release/lib.rlib", "built");
    return Outcome::success();
  };
  std::vector<LayerUse> uses(4);
  std::vector<std::thread> jobs;
  for (LayerUse& use : uses)
    jobs.emplace_back([&] { use = acquire(store, kKeyA, slow); });
  // Makes waiting likely, but the counts do not rest on it: a thread that comes late finds the
  // published layer and is a hit too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release = true;
  for (std::thread& job : jobs) job.join();
  EXPECT_EQ(builds, 1);
  int built = 0;
  for (const LayerUse& use : uses) {
    ASSERT_NE(use.lease, nullptr) << use.failure;
    built += use.built ? 1 : 0;
    EXPECT_EQ(read_file(use.lease->tree() / "release/lib.rlib"), "built");
  }
  EXPECT_EQ(built, 1);
  const LayerCounts counts = store.counts();
  EXPECT_EQ(counts.builds, 1u);
  EXPECT_EQ(counts.hits, 3u);
  EXPECT_EQ(counts.misses, 1u);
}

// The first call returns the builder's own reason; the second finds the key in failed_ and returns
// before any build, so calls stays 1.
TEST(LayerStoreTest, AFailedBuildFailsNoLaterJobAndIsNotRepeated) {
  TempDir state;
  LayerStore store(state / "layers", 1 << 30);
  int calls = 0;
  const LayerBuilder fails = [&](const LayerWork&) {
    ++calls;
    return Outcome::failure("exit status 101");
  };
  EXPECT_EQ(acquire(store, kKeyA, fails).failure, "exit status 101");
  const LayerUse again = acquire(store, kKeyA, fails);
  EXPECT_EQ(again.lease, nullptr);
  EXPECT_FALSE(again.failure.empty());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(state / "layers" / kKeyA));
}

// A, B and C get use numbers 1, 2 and 3. When C passes the limit, A has the lowest number but a
// user, and C has its new lease, so B goes. The three files alone make 192 KiB, so it is the
// directories' share that carries the total above 200 KiB.
TEST(LayerStoreTest, EvictionSparesTheLayersJobsHold) {
  TempDir state;
  // Room for two layers of 64 KiB (and their directories), not three.
  LayerStore store(state / "layers", 200 << 10);
  LayerUse held = acquire(store, kKeyA, writes(64 << 10));
  ASSERT_NE(held.lease, nullptr);
  acquire(store, kKeyB, writes(64 << 10));  // released at once
  LayerUse third = acquire(store, kKeyC, writes(64 << 10));
  ASSERT_NE(third.lease, nullptr);
  // The oldest, A, is held: B goes instead.
  EXPECT_TRUE(fs::exists(state / "layers" / kKeyA / "target/release/lib.rlib"));
  EXPECT_FALSE(fs::exists(state / "layers" / kKeyB));
  // A and C fit together, so ending their leases evicts nothing yet; it only makes both free to
  // go.
  held.lease.reset();
  third.lease.reset();
  int calls = 0;
  // B was evicted, not marked as failed, so it is built again with a newer use number, which
  // leaves A's as the lowest.
  acquire(store, kKeyB, writes(64 << 10, &calls));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(state / "layers" / kKeyA)) << "A was free to go";
  EXPECT_LE(store.counts().bytes, std::uint64_t{200} << 10);
}

TEST(LayerStoreTest, PublishingCopiesFilesOnlyAndLeavesOutWhatItIsTold) {
  TempDir state;
  TempDir outside;
  write_file(outside / "secret", "host file");
  LayerStore store(state / "layers", 1 << 30);
  const std::atomic<bool> running{false};
  const LayerUse use = store.acquire(
      kKeyA, "job-1",
      [&](const LayerWork& work) {
        const fs::path tree = work.cache_entry / "target";
        write_file(tree / "release/deps/libdep.rlib", "dep");
        write_file(tree / "release/.fingerprint/app-0123/lib-app", "own");
        write_file(tree / "release/build/dep-1/build-script-build", "run");
        fs::permissions(tree / "release/build/dep-1/build-script-build",
                        fs::perms::owner_all);
        // Both links lead out of the tree; following them would put the host's files into the
        // layer.
        fs::create_symlink(outside / "secret", tree / "release/link");
        fs::create_directory_symlink(outside.path(), tree / "release/dir");
        EXPECT_EQ(::mkfifo((tree / "release/fifo").c_str(), 0600), 0);
        return Outcome::success();
      },
      [](const std::string& relative) {
        // The path is relative to target and names a directory, so lib-app below it is left out as
        // well.
        return relative == "release/.fingerprint/app-0123";
      },
      running);
  ASSERT_NE(use.lease, nullptr) << use.failure;
  const fs::path tree = use.lease->tree();
  EXPECT_EQ(read_file(tree / "release/deps/libdep.rlib"), "dep");
  EXPECT_FALSE(fs::exists(tree / "release/.fingerprint/app-0123"));
  // The copy has to keep the owner's execute bit, or a build script in the layer could not be run.
  EXPECT_NE(fs::status(tree / "release/build/dep-1/build-script-build")
                    .permissions() &
                fs::perms::owner_exec,
            fs::perms::none);
  // symlink_status looks at the entry itself; following the link instead would make a dangling one
  // look absent.
  for (const char* gone : {"release/link", "release/dir", "release/fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / gone))) << gone;
  // The build's own directories went with it.
  EXPECT_TRUE(fs::is_empty(state / "layers/work"));
  EXPECT_TRUE(fs::is_empty(state / "layers/entries"));
}

TEST(LayerStoreTest, ALaterStartKeepsPublishedLayersAndDropsUnfinishedWork) {
  TempDir state;
  {
    LayerStore store(state / "layers", 1 << 30);
    acquire(store, kKeyA, writes(10));
  }
  // The remains of a stop during a build and of one during the copy. Neither top-level name is a
  // key, so the next constructor removes both trees.
  write_file(state / "layers/work/job-9/project/Cargo.toml", "left");
  write_file(state / "layers" / ("publishing-" + kKeyB) / "target/x", "half");
  LayerStore store(state / "layers", 1 << 30);
  int calls = 0;
  // The layer is found on disk at the start, which makes this a hit without a call to the builder.
  EXPECT_FALSE(acquire(store, kKeyA, writes(10, &calls)).built);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(state / "layers/work/job-9"));
  EXPECT_FALSE(fs::exists(state / "layers" / ("publishing-" + kKeyB)));
}

}  // namespace
}  // namespace brax::server
