/*
 * Tests the store with real archives: ordinary crates are packed by running tar, hostile ones by a
 * generated Python program, and each is hashed and handed to add(). The tests check the returned
 * Outcome as well as the disk, where sources/ holds the finished entries and both sources/ and
 * incoming/ must be empty after a refusal. A successful add() leaves its entry held, so the
 * eviction test depends on the exact order of add(), acquire() and release(). Both tar and python3
 * must be runnable.
 */
#include "server/crates/crate_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/digest/sha256.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::read_file;
using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::write_file;

Bytes bytes_of(const fs::path& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

// A .crate of NAME-VERSION/ holding `files` (name, contents), packed by tar.
Bytes make_crate(
    const TempDir& scratch, const std::string& top,
    const std::vector<std::pair<std::string, std::string>>& files) {
  // The files go under src-TOP/TOP/ so that tar, run with -C on the outer directory, stores paths
  // that begin with NAME-VERSION/, the prefix add() unpacks below.
  const fs::path source = scratch / ("src-" + top);
  for (const auto& [name, contents] : files)
    write_file(source / top / name, contents);
  const fs::path crate = scratch / (top + ".crate");
  const auto packed =
      run_process({"tar", "-czf", crate.string(), "-C", source.string(), top});
  // This has to be EXPECT_, since the ASSERT_ macros return without a value and cannot be used in
  // a function that returns Bytes.
  EXPECT_EQ(packed.exit_status, 0) << packed.err;
  return bytes_of(crate);
}

// Hostile .crates made by Python's tarfile in one run, each from a few
// lines that add entries to `tar` (a TarFile open for writing), as
// hostile-N.crate in `scratch`; *listings gets the names each one holds.
std::vector<Bytes> make_hostile(const TempDir& scratch,
                                const std::vector<std::string>& scripts,
                                std::vector<std::string>* listings) {
  // The TarInfo is filled in by hand, so a name such as evil-1.0.0/../../escaped is stored as
  // written and needs no such file on disk.
  std::string program =
      "import io, sys, tarfile\n"
      "def add(tar, name, data=b'', kind=tarfile.REGTYPE, link=''):\n"
      "    info = tarfile.TarInfo(name); info.type = kind\n"
      "    info.linkname = link; info.size = len(data)\n"
      "    tar.addfile(info, io.BytesIO(data) if data else None)\n";
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const std::string crate =
        (scratch / ("hostile-" + std::to_string(i) + ".crate")).string();
    // Each script becomes the body of a with block, which is why its lines are indented by four
    // spaces. The finished archive is opened again and listed as "name type", where type 0 is a
    // regular file, 1 a hard link, 2 a symbolic link and 3 a character device.
    program += "with tarfile.open('" + crate +
               "', 'w:gz', format=tarfile.GNU_FORMAT) as tar:\n" + scripts[i] +
               "with tarfile.open('" + crate + "') as tar, open('" + crate +
               ".list', 'w') as out:\n"
               "    out.write('\\n'.join(m.name + ' ' + m.type.decode() "
               "for m in tar))\n";
  }
  // One python3 run makes all the archives, so an error in one script also stops those after it.
  const auto made = run_process({"python3", "-c", program});
  EXPECT_EQ(made.exit_status, 0) << made.err;
  std::vector<Bytes> crates;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const fs::path crate =
        scratch / ("hostile-" + std::to_string(i) + ".crate");
    crates.push_back(bytes_of(crate));
    listings->push_back(read_file(crate.string() + ".list"));
  }
  return crates;
}

// The first test must come first: fs::is_empty throws for a path that does not exist, while this
// way a missing directory just gives false.
bool is_empty_directory(const fs::path& directory) {
  return fs::is_directory(directory) && fs::is_empty(directory);
}

TEST(CrateStore, StoresAVerifiedCrateAsADirectorySource) {
  TempDir scratch;
  const Bytes crate =
      make_crate(scratch, "demo-1.2.3",
                 {{"Cargo.toml", "[package]\nname = \"demo\"\n"},
                  {"src/lib.rs", "pub fn f() {}\n"}});
  const std::string sum = *sha256_hex(crate);
  // The limit of 1 << 30 bytes is far above what this crate takes, so eviction plays no part here.
  CrateStore store(scratch / "crates", 1 << 30);
  ASSERT_TRUE(store.add("demo", "1.2.3", sum, crate).ok());
  const fs::path entry = store.entry_path(sum);
  EXPECT_EQ(read_file(entry / "src/lib.rs"), "pub fn f() {}\n");
  // The text is compared whole: cargo takes the crate's checksum from "package", and the empty
  // "files" map lists no single files to verify.
  EXPECT_EQ(read_file(entry / ".cargo-checksum.json"),
            "{\"package\":\"" + sum + "\",\"files\":{}}");
  EXPECT_GT(store.size(), 0u);
  store.release(sum);

  // Found again by a later start, by its checksum alone.
  CrateStore again(scratch / "crates", 1 << 30);
  EXPECT_TRUE(again.acquire(sum));
  // The first store counted the size while adding, the second from what it found on disk; the two
  // have to agree or the limit would shift after a restart.
  EXPECT_EQ(again.size(), store.size());
  EXPECT_FALSE(again.acquire(std::string(64, '0')));
}

TEST(CrateStore, RefusesBytesThatDoNotMatchTheLock) {
  TempDir scratch;
  Bytes crate = make_crate(scratch, "demo-1.0.0", {{"Cargo.toml", "x"}});
  // Hashed before the bit is flipped, so the sum names the intact archive and no longer fits the
  // bytes given to add().
  const std::string sum = *sha256_hex(crate);
  crate.back() ^= 1;  // one bit of the gzip trailer
  CrateStore store(scratch / "crates", 1 << 30);
  const Outcome added = store.add("demo", "1.0.0", sum, crate);
  EXPECT_NE(added.reason().find("checksum mismatch"), std::string::npos)
      << added.reason();
  EXPECT_TRUE(is_empty_directory(scratch / "crates/sources"));
  EXPECT_TRUE(is_empty_directory(scratch / "crates/incoming"));
}

TEST(CrateStore, RefusesArchivesThatReachOutsideTheirDirectory) {
  struct Case {
    const char* what;
    std::string script;  // lines of Python adding entries to `tar`
    const char* marker;  // in the archive's own listing: the attack is there
    const char* message;
  };
  // Rows are matched to archives by index, so their order is also that of the hostile-N files. The
  // long name goes down 60 directories and up 70, ending ten levels above evil-1.0.0/, and at over
  // 300 characters it does not fit the 100-byte name field of a tar header. "File exists" is the
  // system's text for EEXIST: the second copy of a file is refused, not written over the first.
  const Case kCases[] = {
      {"a parent-directory path",
       "    add(tar, 'evil-1.0.0/../../escaped', b'x')\n",
       "evil-1.0.0/../../escaped 0", "outside"},
      {"an absolute path", "    add(tar, '/tmp/brax-escaped', b'x')\n",
       "/tmp/brax-escaped 0", "outside"},
      {"another crate's directory",
       "    add(tar, 'other-1.0.0/Cargo.toml', b'x')\n",
       "other-1.0.0/Cargo.toml 0", "outside"},
      {"a symbolic link out, then a file through it",
       "    add(tar, 'evil-1.0.0/out', kind=tarfile.SYMTYPE, link='../..')\n"
       "    add(tar, 'evil-1.0.0/out/escaped', b'x')\n",
       "evil-1.0.0/out 2", "links and devices are refused"},
      {"a hard link",
       "    add(tar, 'evil-1.0.0/a', b'x')\n"
       "    add(tar, 'evil-1.0.0/b', kind=tarfile.LNKTYPE, "
       "link='/etc/passwd')\n",
       "evil-1.0.0/b 1", "links and devices are refused"},
      {"a device", "    add(tar, 'evil-1.0.0/dev', kind=tarfile.CHRTYPE)\n",
       "evil-1.0.0/dev 3", "links and devices are refused"},
      {"the same file twice",
       "    add(tar, 'evil-1.0.0/a', b'x')\n"
       "    add(tar, 'evil-1.0.0/a', b'y')\n",
       "evil-1.0.0/a 0\nevil-1.0.0/a 0", "File exists"},
      {"a long name that escapes",
       "    add(tar, 'evil-1.0.0/' + 'd/' * 60 + '../' * 70 + 'escaped', "
       "b'x')\n",
       "../../escaped 0", "outside"},
      {"more than the size limit",
       "    add(tar, 'evil-1.0.0/big', b'0' * 70000)\n", "evil-1.0.0/big 0",
       "unpacks to more than"},
  };
  TempDir archives;
  std::vector<std::string> scripts, listings;
  for (const Case& test : kCases) scripts.push_back(test.script);
  const std::vector<Bytes> crates = make_hostile(archives, scripts, &listings);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& test = kCases[i];
    SCOPED_TRACE(test.what);
    const Bytes& crate = crates[i];
    // The attack is in the archive as made.
    ASSERT_NE(listings[i].find(test.marker), std::string::npos) << listings[i];
    TempDir scratch;
    // The store sits two levels down so that a path climbing out of it can land inside scratch,
    // where the checks below look. The 65536-byte limit is under the 70000 bytes of the last case.
    CrateStore store(scratch / "store/crates", 1 << 30,
                     UnpackLimits{65536, 100});
    // The checksum passed is the archive's true one, so the hash check succeeds and the refusal
    // has to come from unpacking.
    const Outcome added = store.add("evil", "1.0.0", *sha256_hex(crate), crate);
    EXPECT_NE(added.reason().find(test.message), std::string::npos)
        << added.reason();
    EXPECT_TRUE(is_empty_directory(scratch / "store/crates/sources"));
    EXPECT_TRUE(is_empty_directory(scratch / "store/crates/incoming"));
    EXPECT_FALSE(fs::exists(scratch / "escaped"));
    EXPECT_FALSE(fs::exists(scratch / "store/escaped"));
  }
}

TEST(CrateStore, EvictsTheLeastRecentlyUsedEntryNoJobHolds) {
  TempDir scratch;
  // Equal contents and top names of equal length give four entries of the same size, while the
  // differing names inside the archives give each its own checksum.
  const std::string filler(4000, 'f');
  std::vector<std::string> sums;
  std::vector<Bytes> crates;
  for (const char* top : {"a-1.0.0", "b-1.0.0", "c-1.0.0", "d-1.0.0"}) {
    crates.push_back(make_crate(scratch, top, {{"Cargo.toml", filler}}));
    sums.push_back(*sha256_hex(crates.back()));
  }
  // Room for two entries (a 4 KB file and its directories) and a half.
  std::uint64_t entry_size = 0;
  {
    CrateStore probe(scratch / "probe", 1 << 30);
    ASSERT_TRUE(probe.add("a", "1.0.0", sums[0], crates[0]).ok());
    entry_size = probe.size();
  }
  // If an entry took 10000 bytes, the limit would be 25000: two entries fit and a third goes over.
  const std::uint64_t limit = entry_size * 5 / 2;
  CrateStore store(scratch / "crates", limit);
  ASSERT_TRUE(store.add("a", "1.0.0", sums[0], crates[0]).ok());
  ASSERT_TRUE(store.add("b", "1.0.0", sums[1], crates[1]).ok());
  store.release(sums[1]);
  store.release(sums[0]);
  ASSERT_TRUE(store.acquire(sums[0]));  // a is now the more recent
  store.release(sums[0]);
  // The third entry exceeds the limit. Its own add() holds c, so the choice is between a and b,
  // and b was used longer ago.
  ASSERT_TRUE(store.add("c", "1.0.0", sums[2], crates[2]).ok());
  EXPECT_TRUE(fs::exists(store.entry_path(sums[0])));
  EXPECT_FALSE(fs::exists(store.entry_path(sums[1])));
  EXPECT_FALSE(store.acquire(sums[1]));

  // Held entries stay even past the limit, until released.
  store.release(sums[2]);
  ASSERT_TRUE(store.acquire(sums[0]));
  // With a held again and d held by its add(), c is the only entry that can go.
  ASSERT_TRUE(store.add("d", "1.0.0", sums[3], crates[3]).ok());
  EXPECT_TRUE(fs::exists(store.entry_path(sums[0])));
  EXPECT_FALSE(fs::exists(store.entry_path(sums[2])));
  // The second hold on d, on top of the one from add(), is not needed to keep it; together with a
  // and the new b it makes three held entries.
  ASSERT_TRUE(store.acquire(sums[3]));
  ASSERT_TRUE(store.add("b", "1.0.0", sums[1], crates[1]).ok());
  EXPECT_GT(store.size(), limit);  // three held entries
  // This gives up the only hold on b, and the size drops at once: release() evicts too, not just
  // add().
  store.release(sums[1]);
  EXPECT_LE(store.size(), limit);
}

}  // namespace
}  // namespace brax::server
