/*
 * Runs the unpacker on archives in temporary directories and checks the reported failure, the
 * resulting tree and the file contents. The archives come from zip, 7-Zip or Python's zipfile, and
 * the damaged ones are finished first and then altered byte by byte. A success shows as an empty
 * optional from unpack_file, a failure as the exact message. Two kinds of failure are told apart:
 * a fault of the whole archive leaves not even the destination behind, while a fault in one entry
 * keeps the entries before it and stops those after it.
 */
#include "fun_zip/unpacker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/zip/zip_tools.h"

namespace brax {
namespace {

using namespace testing::artifacts;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Tree = std::vector<std::string>;

// Stores the low `width` bytes, lowest first: value 3 with width 2 becomes 03 00. The width must
// not exceed 4, the size of the value being shifted.
void put_le(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.at(at + i) = value >> (8 * i);
}

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more moved up by
// 24 would not fit a signed int.
std::uint32_t get_u32(const Bytes& bytes, std::size_t at) {
  return bytes.at(at) | (bytes.at(at + 1) << 8) | (bytes.at(at + 2) << 16) |
         (std::uint32_t{bytes.at(at + 3)} << 24);
}

// The archives below carry no comment: the end record closes the file.
std::size_t end_record(const Bytes& bytes) { return bytes.size() - 22; }
// Follows the offset stored 16 bytes into the end record, so an edit that needs this position has
// to ask for it before overwriting that field.
std::size_t central_directory(const Bytes& bytes) {
  return get_u32(bytes, end_record(bytes) + 16);
}

// zip -r stores "release/" as an entry of its own ahead of "release/app", so the unpacker must
// accept a name ending in a slash and still write the file below it.
TEST(Unpacker, DirectoryEntryThenFileInside) {
  TempDir dir;
  write_file(dir / "src/release/app", "binary");
  run_tool({"zip", "-q", "-r", "../a.zip", "release"}, dir / "src");
  EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), std::nullopt);
  EXPECT_EQ(list_tree(dir / "target"), (Tree{"release/", "release/app"}));
  EXPECT_EQ(read_file(dir / "target/release/app"), "binary");
}

// The archive holds just "empty/". Directories come into being for the files inside them, so this
// one is not created, yet the unpack succeeds and makes the destination.
TEST(Unpacker, LoneDirectoryEntryCreatesOnlyTheDestination) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src/empty");
  run_tool({"zip", "-q", "-r", "../a.zip", "empty"}, dir / "src");
  EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target"));
  EXPECT_EQ(list_tree(dir / "target"), Tree{});
}

TEST(Unpacker, ReplacesAnExistingFileAndLeavesTheRest) {
  TempDir dir;
  // The old text has 30 bytes and the new one 9, so overwriting without truncation would leave a
  // visible tail.
  write_file(dir / "target/release/app", "old build, longer than the new");
  write_file(dir / "target/release/deps/libx.rlib", "kept");
  write_file(dir / "target/other", "kept too");
  python_zip(dir / "a.zip",
             "with zipfile.ZipFile(path, 'w') as z:\n"
             "    z.writestr('release/app', b'new build')\n",
             dir.path());
  EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), std::nullopt);
  EXPECT_EQ(read_file(dir / "target/release/app"), "new build");
  EXPECT_EQ(read_file(dir / "target/release/deps/libx.rlib"), "kept");
  EXPECT_EQ(read_file(dir / "target/other"), "kept too");
  EXPECT_EQ(list_tree(dir / "target"),
            (Tree{"other", "release/", "release/app", "release/deps/",
                  "release/deps/libx.rlib"}));
}

// Rewriting a running program in place fails with ETXTBSY; a new file renamed
// over it does not.
TEST(Unpacker, ReplacesARunningExecutable) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target");
  std::filesystem::copy_file("/bin/sleep", dir / "target/app");
  pid_t pid = 0;
  std::string program = (dir / "target/app").string();
  // The process runs the copy inside the destination and sleeps for 60 seconds, which keeps that
  // file in use as a program while the unpack replaces its name.
  char* argv[] = {program.data(), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ),
            0);
  python_zip(dir / "a.zip",
             "with zipfile.ZipFile(path, 'w') as z:\n"
             "    z.writestr('app', b'new build')\n",
             dir.path());
  EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), std::nullopt);
  EXPECT_EQ(read_file(dir / "target/app"), "new build");
  // The child has to be waited for after the kill, or it would stay as a zombie until the test
  // program ends.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Unpacker, PermissionBitsOfUnixEntriesLessTheUmask) {
  ScopedUmask umask_027(027);
  TempDir dir;
  write_file(dir / "src/run.sh", "#!/bin/sh\n");
  write_file(dir / "src/lib.a", "archive");
  // Setting permissions explicitly is not subject to the umask, so the archive records exactly
  // 0755 and 0644 and the umask takes effect only when unpacking.
  std::filesystem::permissions(dir / "src/run.sh",
                               std::filesystem::perms(0755));
  std::filesystem::permissions(dir / "src/lib.a", std::filesystem::perms(0644));
  std::filesystem::create_symlink("run.sh", dir / "src/link");
  // With -y zip stores the link itself, its data being the target's name, instead of the file it
  // points to.
  run_tool({"zip", "-q", "-y", "../unix.zip", "run.sh", "lib.a", "link"},
           dir / "src");
  // The UNIX mode sits in the upper 16 bits of the external attributes. 0o104755 is a regular file
  // with setuid and 0755; 0x20 touches only the lower half, so its mode is zero.
  python_zip(
      dir / "other.zip",
      "with zipfile.ZipFile(path, 'w') as z:\n"
      "    z.writestr(info('dos.exe', system=0, attr=0o755 << 16), b'x')\n"
      "    z.writestr(info('suid', attr=0o104755 << 16), b'x')\n"
      "    z.writestr(info('bare', attr=0x20), b'x')\n",
      dir.path());
  ASSERT_EQ(unpack_file(dir / "unix.zip", dir / "target"), std::nullopt);
  ASSERT_EQ(unpack_file(dir / "other.zip", dir / "target"), std::nullopt);

  struct Case {
    const char* name;
    unsigned mode;
  };
  // Expected modes follow from the umask 027: 0755 becomes 0750, 0644 becomes 0640, and the
  // default 0666 for new files also becomes 0640.
  const Case kCases[] = {
      {"run.sh", 0750},   // executable made on UNIX stays executable
      {"lib.a", 0640},    //
      {"link", 0640},     // a link arrives as a file holding its target
      {"dos.exe", 0640},  // not made on UNIX: the default of new files
      {"suid", 0750},     // never setuid, setgid or sticky
      {"bare", 0640},     // made on UNIX but without a mode
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_mode(dir / "target" / c.name), c.mode);
  }
  EXPECT_EQ(read_file(dir / "target/link"), "run.sh");
}

TEST(Unpacker, UnreadableArchiveWritesNothing) {
  TempDir tools;
  write_file(tools / "a.txt", "a");
  write_file(tools / "b.txt", "b");
  run_tool({"zip", "-q", "good.zip", "a.txt", "b.txt"}, tools.path());
  python_zip(tools / "none.zip", "zipfile.ZipFile(path, 'w').close()",
             tools.path());
  const Bytes good = file_bytes(tools / "good.zip");
  struct Case {
    const char* label;
    Bytes archive;
    // Null when the archive is used as it stands.
    std::function<void(Bytes&)> edit;
    std::optional<std::string> failure;
  };
  const std::string not_zip = "not a ZIP archive";
  const Case kCases[] = {
      {"empty buffer", {}, nullptr, not_zip},
      {"text", Bytes(100, 'x'), nullptr, not_zip},
      {"end record cut off", good, [](Bytes& b) { b.resize(b.size() - 3); },
       not_zip},
      {"another disk", good,
       [](Bytes& b) { put_le(b, end_record(b) + 4, 1, 2); }, not_zip},
      {"more entries than the directory holds", good,
       [](Bytes& b) {
         // The archive has two entries. Both counts, for this disk and in total, are raised to 3
         // so that they still agree with each other and only the directory's real contents
         // contradict them.
         put_le(b, end_record(b) + 8, 3, 2);
         put_le(b, end_record(b) + 10, 3, 2);
       },
       not_zip},
      {"directory beyond the end record", good,
       [](Bytes& b) { put_le(b, end_record(b) + 16, b.size(), 4); }, not_zip},
      {"broken central header", good,
       [](Bytes& b) { b.at(central_directory(b)) = 'X'; }, not_zip},
      {"no entries", file_bytes(tools / "none.zip"), nullptr, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Bytes archive = c.archive;
    if (c.edit) c.edit(archive);
    TempDir dir;
    std::string error;
    const bool unpacked = unpack_artifacts(archive, dir / "target", &error);
    EXPECT_EQ(unpacked ? std::nullopt : std::optional(error), c.failure);
    // Lists the parent of the destination, so a created but empty "target" would show up as well.
    // This also holds for the archive without entries, which unpacks successfully.
    EXPECT_EQ(list_tree(dir.path()), Tree{});
  }
}

TEST(Unpacker, StopsAtAnEncryptedEntry) {
  const std::string sz = seven_zip();
  ASSERT_FALSE(sz.empty()) << "7-Zip is not installed";
  using Commands = std::vector<std::vector<std::string>>;
  struct Case {
    const char* label;
    Commands commands;
  };
  // A password applies to a whole run of the tool, so each archive is built in three runs: plain
  // a.txt, encrypted b.txt, plain c.txt. Only a.txt may arrive, which shows both that earlier
  // entries stay and that later ones are not tried.
  const Case kCases[] = {
      {"7-Zip AES",
       {{sz, "a", "-tzip", "out.zip", "a.txt"},
        {sz, "a", "-tzip", "-psecret", "-mem=AES256", "out.zip", "b.txt"},
        {sz, "a", "-tzip", "out.zip", "c.txt"}}},
      {"zip traditional",
       {{"zip", "-q", "out.zip", "a.txt"},
        {"zip", "-q", "-P", "secret", "out.zip", "b.txt"},
        {"zip", "-q", "out.zip", "c.txt"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      write_file(dir / "src" / name, std::string(name) + " contents");
    }
    for (const auto& command : c.commands) run_tool(command, dir / "src");
    EXPECT_EQ(unpack_file(dir / "src/out.zip", dir / "target"),
              "b.txt: encrypted entry");
    EXPECT_EQ(list_tree(dir / "target"), Tree{"a.txt"});
  }
}

// A bad entry leaves no trace: an earlier file of its name survives whole and
// no temporary file stays behind.
TEST(Unpacker, FailedEntryKeepsTheExistingFile) {
  struct Case {
    const char* label;
    const char* patch;
    std::string failure;
  };
  // The data is 14 stored bytes, far short of 9999. Relabelled as method 8 it is read as Deflate,
  // where the first byte 0xFF gives a final-block bit of 1 and the block type 11, which is
  // reserved.
  const Case kCases[] = {
      {"wrong CRC-32", "patch(0, crc=0x12345678)", "app: CRC-32 mismatch"},
      {"declared size too large", "patch(0, usize=9999)",
       "app: data ends before its declared size"},
      {"garbled data", "patch(0, method=8)", "app: invalid block type"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir / "target/app", "old");
    // The patch line is not indented, so it runs after the with block has closed the archive. The
    // entry later.txt is intact and would appear in the tree if unpacking went on after the
    // failure.
    python_zip(dir / "a.zip",
               "with zipfile.ZipFile(path, 'w') as z:\n"
               "    z.writestr('app', b'\\xff new contents')\n"
               "    z.writestr('later.txt', b'later')\n" +
                   std::string(c.patch),
               dir.path());
    EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), c.failure);
    EXPECT_EQ(read_file(dir / "target/app"), "old");
    EXPECT_EQ(list_tree(dir / "target"), Tree{"app"});
  }
}

TEST(Unpacker, StopsWhenTheEntryPathCannotBeWritten) {
  struct Case {
    const char* label;
    const char* existing;  // created before, as a file or, with "/", a dir
    const char* entry;
    std::string failure;
  };
  // The messages carry the system's error numbers, 20 for ENOTDIR and 21 for EISDIR on Linux. An
  // empty name leads to the destination directory itself, and the message then starts with the
  // colon.
  const Case kCases[] = {
      {"destination is a file", "target", "a.txt",
       "a.txt: Not a directory (os error 20)"},
      {"ancestor is a file", "target/bin", "bin/tool",
       "bin/tool: Not a directory (os error 20)"},
      {"a directory of that name", "target/app/", "app",
       "app: Is a directory (os error 21)"},
      {"empty name", "target/", "", ": Is a directory (os error 21)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string existing = c.existing;
    if (existing.ends_with('/')) {
      std::filesystem::create_directories(dir / existing);
    } else {
      write_file(dir / existing, "in the way");
    }
    // The archive is kept in a directory of its own, so the snapshot before and the listing after
    // differ only by what the unpacker does.
    Tree before = list_tree(dir.path());
    TempDir archive_dir;
    python_zip(archive_dir / "a.zip",
               "with zipfile.ZipFile(path, 'w') as z:\n"
               "    z.writestr(info(sys.argv[2]), b'data')\n"
               "    z.writestr('later.txt', b'later')\n",
               archive_dir.path(), {c.entry});
    EXPECT_EQ(unpack_file(archive_dir / "a.zip", dir / "target"), c.failure);
    EXPECT_EQ(list_tree(dir.path()), before);
  }
}

// Central headers pointed at another entry's local header, so one compressed
// block would be written again and again: the first overlapping entry fails,
// entries before it are written.
TEST(Unpacker, OverlappingEntriesStopAtTheFirstOfThem) {
  struct Case {
    const char* label;
    int entry;   // whose central header is changed
    int target;  // whose local header it is pointed at
    Tree written;
    std::string failure;
  };
  // In the first row c points at a's data, so a must already fail although the duplicate comes two
  // entries later. In the second row a shares nothing and is written before b fails.
  const Case kCases[] = {
      {"later entry repeats the first", 2, 0, Tree{},
       "a: its data overlaps another entry's"},
      {"later entry repeats the second", 2, 1, Tree{"a"},
       "b: its data overlaps another entry's"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Walks the central directory from its start, skipping 46 fixed bytes plus name, extra field
    // and comment per header. For entry 2 that is two headers of 47 bytes, and the local header
    // offset lies 42 bytes into the third.
    python_zip(dir / "a.zip",
               "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    for name in 'abc': z.writestr(name, name * 1000)\n"
               "    offsets = [i.header_offset for i in z.infolist()]\n"
               "    at = z.start_dir\n"
               "data = bytearray(open(path, 'rb').read())\n"
               "for _ in range(int(sys.argv[2])):\n"
               "    n, e, k = struct.unpack_from('<HHH', data, at + 28)\n"
               "    at += 46 + n + e + k\n"
               "struct.pack_into('<I', data, at + 42, "
               "offsets[int(sys.argv[3])])\n"
               "open(path, 'wb').write(data)\n",
               dir.path(), {std::to_string(c.entry), std::to_string(c.target)});
    EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), c.failure);
    EXPECT_EQ(list_tree(dir / "target"), c.written);
  }
}

// 4096 entries of one byte each declaring almost 4 GiB: 16 TiB cannot fit,
// and nothing is written, not even the destination.
TEST(Unpacker, ArtifactsLargerThanTheFreeSpaceWriteNothing) {
  TempDir dir;
  // The size field lies 24 bytes into each central header. 0xFFFFFFFE is the largest size it can
  // state itself, as 0xFFFFFFFF refers to a ZIP64 field; 4096 times 4294967294 gives the
  // 17592186036224 bytes expected below.
  python_zip(dir / "a.zip",
             "with zipfile.ZipFile(path, 'w') as z:\n"
             "    for i in range(4096): z.writestr('f%d' % i, b'x')\n"
             "    at = z.start_dir\n"
             "data = bytearray(open(path, 'rb').read())\n"
             "for _ in range(4096):\n"
             "    struct.pack_into('<I', data, at + 24, 0xFFFFFFFE)\n"
             "    n, e, k = struct.unpack_from('<HHH', data, at + 28)\n"
             "    at += 46 + n + e + k\n"
             "open(path, 'wb').write(data)\n",
             dir.path());
  std::optional<std::string> failure =
      unpack_file(dir / "a.zip", dir / "target");
  ASSERT_TRUE(failure.has_value());
  std::string expected =
      "the artifacts need 17592186036224 bytes, but the "
      "file system of " +
      (dir / "target").string() + " has only ";
  // Only the beginning is compared, since the free space named after it depends on the machine.
  EXPECT_EQ(failure->substr(0, expected.size()), expected) << *failure;
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

// Past the entry limit nothing is written, not even the destination: one
// entry more than the default, or than a limit set lower, with the setting
// that raises it named.
TEST(Unpacker, ArtifactsPastTheEntryLimitWriteNothing) {
  TempDir dir;
  // The entries are empty, so their number alone is the ground for refusal. It exceeds 65535, so
  // zipfile adds ZIP64 end records, and the true count stands there.
  python_zip(dir / "a.zip",
             "with zipfile.ZipFile(path, 'w') as z:\n"
             "    for i in range(100_001): z.writestr('%x' % i, b'')\n",
             dir.path());
  EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"),
            "the archive holds more than the limit of 100000 entries");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));

  python_zip(dir / "b.zip",
             "with zipfile.ZipFile(path, 'w') as z:\n"
             "    for name in 'abc': z.writestr(name, name)\n",
             dir.path());
  std::string error;
  EXPECT_FALSE(unpack_artifacts(file_bytes(dir / "b.zip"), dir / "target",
                                &error,
                                {.max_entries = 2, .setting = "LIMIT"}));
  EXPECT_EQ(error,
            "the archive holds more than the limit of 2 entries (LIMIT)");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  // The limit is inclusive: three entries pass a limit of 3.
  EXPECT_TRUE(unpack_artifacts(file_bytes(dir / "b.zip"), dir / "target",
                               &error, {.max_entries = 3, .setting = ""}));
  EXPECT_EQ(list_tree(dir / "target"), (Tree{"a", "b", "c"}));
}

// A run killed while writing left hidden temporaries; the next run that
// writes the same file removes them, and only them.
TEST(Unpacker, RemovesLeftoverTemporariesOfTheFilesItWrites) {
  TempDir dir;
  // A leftover is recognised by the written file's name and a suffix of exactly six characters.
  // "short" has five, .other belongs to a file not in this archive, and app.keep lacks the
  // pattern, so these three stay.
  for (const char* name : {".app.brax-Ab12Cd", ".app.brax-000000",
                           ".other.brax-Ab12Cd", ".app.brax-short", "app.keep"})
    write_file(dir / "target/release" / name, "left");
  write_file(dir / "src/release/app", "binary");
  run_tool({"zip", "-q", "-r", "../a.zip", "release"}, dir / "src");
  EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"), std::nullopt);
  EXPECT_EQ(
      list_tree(dir / "target"),
      (Tree{"release/", "release/.app.brax-short", "release/.other.brax-Ab12Cd",
            "release/app", "release/app.keep"}));
}

// An entry whose data expands far beyond its declared size is stopped after
// one buffer too many, and what it wrote is removed.
TEST(Unpacker, ZipBombStops) {
  struct Case {
    const char* label;
    const char* write;
  };
  const Case kCases[] = {
      {"deflate", "z.writestr(info('bomb', method=zipfile.ZIP_DEFLATED), big)"},
      {"bzip2", "z.writestr(info('bomb', method=zipfile.ZIP_BZIP2), big)"},
      {"lzma", "z.writestr(info('bomb', method=zipfile.ZIP_LZMA), big)"},
      {"zstd", "add_compressed(z, 'bomb', big, 93, ['zstd', '-q', '-c'])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The 20,000,000 zero bytes are compressed whole, and only then is the declared size lowered
    // to 1000, so the data itself remains valid.
    python_zip(dir / "a.zip",
               "big = bytes(20_000_000)\n"
               "with zipfile.ZipFile(path, 'w') as z:\n    " +
                   std::string(c.write) + "\npatch(0, usize=1000)\n",
               dir.path());
    // Makes sure the input really is a bomb, at least 200 times smaller than what it expands to.
    EXPECT_LT(std::filesystem::file_size(dir / "a.zip"), 100000u);
    EXPECT_EQ(unpack_file(dir / "a.zip", dir / "target"),
              "bomb: data goes beyond its declared size");
    EXPECT_EQ(list_tree(dir / "target"), Tree{});
  }
}

}  // namespace
}  // namespace brax

namespace brax {
namespace {

using namespace testing::artifacts;
using testing::TempDir;

// Unpacks with a file size limit standing in for a full disk; exits 0 when the
// failure is reported, the earlier artifact survives and no temp file stays.
[[noreturn]] void unpack_onto_full_disk(const TempDir& dir) {
  ::signal(SIGXFSZ, SIG_IGN);
  // A write past 64 KiB would normally kill the process with SIGXFSZ. With that signal ignored it
  // fails with EFBIG instead, whose text is "File too large".
  const rlimit limit{64 * 1024, 64 * 1024};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto failure = unpack_file(dir / "a.zip", dir / "target");
  const bool kept = read_file(dir / "target/app") == "old" &&
                    list_tree(dir / "target") == Tree{"app"};
  // The parent matches its pattern against this output, so the message is printed whatever the
  // outcome.
  std::fprintf(stderr, "%s\n", failure.value_or("no failure").c_str());
  const bool reported =
      failure && failure->find("File too large") != std::string::npos;
  // Ends the child at once, without running exit handlers or static destructors inherited from the
  // test program.
  std::_Exit(reported && kept ? 0 : 1);
}

// EXPECT_EXIT runs its statement in a child process, so the file size limit and the ignored signal
// do not reach other tests. The entry expands to 256 times 4096 bytes, 1 MiB, sixteen times the
// limit.
TEST(UnpackerDeathTest, FullDiskKeepsTheExistingFile) {
  TempDir dir;
  write_file(dir / "target/app", "old");
  python_zip(dir / "a.zip",
             "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    z.writestr('app', bytes(range(256)) * 4096)\n",
             dir.path());
  EXPECT_EXIT(unpack_onto_full_disk(dir), ::testing::ExitedWithCode(0),
              "app: File too large");
}

}  // namespace
}  // namespace brax
