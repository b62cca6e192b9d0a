// Which build products are artifacts, and the archive made of them from a
// tree a build wrote (links, FIFOs, sparse files, hostile names), read back
// by Python's zipfile; cargo's messages taken out of a build's output.
#include "server/sandbox/artifacts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/file_descriptor.h"
#include "server/sandbox/beneath.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::write_file;

// An execute bit is enough by itself, and so is a library extension without one. The owner's bit
// alone counts, as 0700 on run.sh shows. The extension has to be the last one and follow a name,
// so notes.so.txt and a bare .so are refused at 0644.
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

// The entries of the archive at `zip`: name, mode, length, one per line.
std::string list_archive(const std::filesystem::path& zip) {
  // The upper 16 bits of external_attr hold the UNIX mode with its file type, so a regular file of
  // mode 0755 prints as 0o100755. A create_system of 3 marks the entry as made on UNIX, which is
  // what tells an unzipper to read those bits as a mode.
  const auto listed = run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "for i in z.infolist():\n"
       "  print(i.filename, oct(i.external_attr >> 16), i.create_system,\n"
       "        len(z.read(i)))",
       zip.string()});
  // Errors are appended to the listing, so a missing or unreadable archive shows Python's message
  // in the failed comparison.
  return listed.out + listed.err;
}

// Packs root/`relative` into root/out.zip.
ArtifactPack pack(const TempDir& root, const std::string& relative,
                  const std::set<std::string>* named = nullptr,
                  timespec changed_since = {0, 0}) {
  // The descriptor has to stay open until pack_artifacts returns. The limit passed below is 1 <<
  // 20, or 1048576 bytes, and the build's view of the directory differs on purpose from its real
  // place under the temporary root.
  const FileDescriptor fd = open_directory(root.path().string());
  return pack_artifacts(fd.get(), relative, "release",
                        {named, "/job/target/release", changed_since}, 1 << 20,
                        root / "out.zip");
}

TEST(ArtifactsTest, ZipHoldsTheArtifactsWithTheirModes) {
  TempDir root;
  const auto release = root / "target/release";
  write_file(release / "app", std::string(100000, 'a'));
  ::chmod((release / "app").c_str(), 0751);
  write_file(release / "libdemo.rlib", "rlib");
  write_file(release / "app.d", "deps");
  // Executable, but one directory further down: only files directly in the release directory are
  // packed.
  write_file(release / "deps/app-123", "nested");
  ::chmod((release / "deps/app-123").c_str(), 0755);
  // The link points at a file that is packed, so its absence from the listing shows that links
  // themselves are left out. The FIFO after it has execute bits and must be skipped by its type,
  // since opening one to read can block until a writer comes.
  std::filesystem::create_symlink("app", release / "link");
  ASSERT_EQ(::mkfifo((release / "pipe").c_str(), 0755), 0);

  const ArtifactPack packed = pack(root, "target/release");
  ASSERT_EQ(packed.outcome, ArtifactPack::kPacked) << packed.message;
  // The comparison is exact, so it also fixes the order of the entries. The length is that of the
  // unpacked content, 100000 bytes, whatever the archive stores.
  EXPECT_EQ(list_archive(root / "out.zip"),
            "release/app 0o100751 3 100000\n"
            "release/libdemo.rlib 0o100644 3 4\n");
}

TEST(ArtifactsTest, OnlyTheFilesCargoNamed) {
  TempDir root;
  const auto release = root / "target/release";
  write_file(release / "app", "new");
  write_file(release / "alpha", "an older build's");
  write_file(release / "deps/libdep-1.rlib", "dependency");
  for (const char* name : {"app", "alpha"})
    ::chmod((release / name).c_str(), 0755);
  // Only the first name leads to an entry. The second lies in a subdirectory, the third has the
  // right file name below another directory than seen_as, and the fourth does not exist on disk,
  // which must not make packing fail.
  const std::set<std::string> named = {
      "/job/target/release/app", "/job/target/release/deps/libdep-1.rlib",
      "/elsewhere/target/release/alpha", "/job/target/release/missing"};
  const ArtifactPack packed = pack(root, "target/release", &named);
  ASSERT_EQ(packed.outcome, ArtifactPack::kPacked) << packed.message;
  EXPECT_EQ(list_archive(root / "out.zip"), "release/app 0o100755 3 3\n");

  // Without cargo's messages: what changed since the build started.
  const timespec long_ago[2] = {{0, UTIME_OMIT}, {1000, 0}};
  // UTIME_OMIT keeps the access time, and the modification time becomes second 1000. With the
  // threshold at 2000 below, alpha is too old, while app keeps the time at which this test wrote
  // it.
  ASSERT_EQ(::utimensat(AT_FDCWD, (release / "alpha").c_str(), long_ago, 0), 0);
  const ArtifactPack recent = pack(root, "target/release", nullptr, {2000, 0});
  ASSERT_EQ(recent.outcome, ArtifactPack::kPacked) << recent.message;
  EXPECT_EQ(list_archive(root / "out.zip"), "release/app 0o100755 3 3\n");
}

TEST(ArtifactsTest, LinksOnTheWayAreRefused) {
  TempDir root;
  TempDir elsewhere;
  write_file(elsewhere / "release/secret", "not the build's");
  ::chmod((elsewhere / "release/secret").c_str(), 0755);
  // The link stands in for "target", a component in the middle of the path. O_NOFOLLOW alone would
  // miss it, as that flag looks only at the last component.
  std::filesystem::create_symlink(elsewhere.path(), root / "target");
  const ArtifactPack packed = pack(root, "target/release");
  EXPECT_EQ(packed.outcome, ArtifactPack::kFailed);
  EXPECT_NE(packed.message.find("links are not followed"), std::string::npos)
      << packed.message;
  EXPECT_FALSE(std::filesystem::exists(root / "out.zip"));
}

TEST(ArtifactsTest, ApparentSizesCountAgainstTheLimit) {
  TempDir root;
  const auto release = root / "target/release";
  write_file(release / "app", "");
  // Sparse: two gigabytes that take no disk.
  ASSERT_EQ(::truncate((release / "app").c_str(), off_t{2} << 30), 0);
  ::chmod((release / "app").c_str(), 0755);
  // The file's apparent size is 2^31 = 2147483648 bytes against a limit of 1048576, so it is
  // refused although it occupies almost nothing on disk.
  const ArtifactPack packed = pack(root, "target/release");
  EXPECT_EQ(packed.outcome, ArtifactPack::kTooLarge);
  EXPECT_NE(packed.message.find("--max-artifacts"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "out.zip"));
}

TEST(ArtifactsTest, NamesWithControlCharactersAreLeftOut) {
  TempDir root;
  const auto release = root / "target/release";
  // One name for each reason to refuse: a C0 newline, an escape sequence, DEL, the C1 character
  // U+0085 in well-formed UTF-8, and the byte 0xFF, which UTF-8 never uses. The last name holds
  // U+00E9, also two bytes, and must be kept.
  const char* kNames[] = {"new\nline",  "esc\x1b[2J", "del\x7f",
                          "c1\xc2\x85", "bad\xff",    "fine-\xc3\xa9"};
  for (const char* name : kNames) {
    write_file(release / name, "x");
    ::chmod((release / name).c_str(), 0755);
  }
  const ArtifactPack packed = pack(root, "target/release");
  ASSERT_EQ(packed.outcome, ArtifactPack::kPacked) << packed.message;
  EXPECT_EQ(list_archive(root / "out.zip"),
            "release/fine-\xc3\xa9 0o100755 3 1\n");
  std::string notes;
  for (const std::string& note : packed.notes) notes += note + "\n";
  // The notes go to a log, so they show the offending bytes as \x and two upper-case hex digits.
  // U+0085 appears as its two bytes, C2 and 85.
  for (const char* escaped :
       {"new\\x0Aline", "esc\\x1B[2J", "del\\x7F", "c1\\xC2\\x85", "bad\\xFF"})
    EXPECT_NE(notes.find(escaped), std::string::npos) << escaped << notes;
}

TEST(ArtifactsTest, NothingToHandBack) {
  TempDir root;
  // The directory does not exist yet, which counts as nothing to pack and not as a failure.
  EXPECT_EQ(pack(root, "target/release").outcome, ArtifactPack::kNone);
  write_file(root / "target/release/notes.txt", "x");
  const ArtifactPack packed = pack(root, "target/release");
  EXPECT_EQ(packed.outcome, ArtifactPack::kNone);
  // The message gives the directory as the build saw it, from seen_as, and not the temporary path
  // on the host.
  EXPECT_EQ(packed.message,
            "the build left no executables or libraries in "
            "/job/target/release");
}

TEST(ArtifactsTest, CargoMessagesLeaveTheLogAndNameTheArtifacts) {
  // The sample mixes artifact messages, a cargo message that names no files, a JSON object without
  // a "reason", which must stay in the text, and a last line without a newline.
  const std::string output =
      "   Compiling demo v0.1.0\n"
      "{\"reason\":\"compiler-artifact\",\"filenames\":[\"/job/target/"
      "release/libdemo.rlib\"],\"executable\":null}\n"
      "{\"reason\":\"compiler-artifact\",\"filenames\":[\"/job/target/"
      "release/demo\"],\"executable\":\"/job/target/release/demo\"}\n"
      "{\"reason\":\"build-finished\",\"success\":true}\n"
      "{\"not\":\"cargo's\"}\n"
      "    Finished `release` profile\n"
      "no newline at the end";
  // Every way of cutting the output into two chunks gives the same.
  for (std::size_t cut = 0; cut <= output.size(); cut += 7) {
    SCOPED_TRACE(cut);
    ArtifactMessages messages;
    std::string text = messages.filter(output.substr(0, cut));
    text += messages.filter(output.substr(cut));
    // The unterminated last line is still pending here, and finish hands it over, so it has to be
    // called after the last chunk.
    text += messages.finish();
    EXPECT_EQ(text,
              "   Compiling demo v0.1.0\n{\"not\":\"cargo's\"}\n"
              "    Finished `release` profile\nno newline at the end");
    EXPECT_TRUE(messages.any());
    // The demo path occurs under both "filenames" and "executable" but is expected once, and the
    // null "executable" of the library adds nothing.
    EXPECT_EQ(messages.files(),
              (std::set<std::string>{"/job/target/release/demo",
                                     "/job/target/release/libdemo.rlib"}));
  }
  ArtifactMessages none;
  // A complete line comes back at once, without waiting for finish.
  EXPECT_EQ(none.filter("plain\n"), "plain\n");
  EXPECT_FALSE(none.any());
}

}  // namespace
}  // namespace brax::server
