/*
 * Checks which entry names the unpacker writes, and where they land. A table pairs stored name
 * bytes, flags and Unicode Path data with the expected tree; one Python run turns the table into
 * numbered archives, and each is unpacked into its own temp dir and compared as a whole tree.
 * Table order ties an archive to its case, so the loops that pass arguments and read archives must
 * walk it alike.
 */
#include <gtest/gtest.h>

#include "fun_zip/unpacker.h"
#include "support/zip/zip_tools.h"

namespace brax {
namespace {

using namespace std::string_view_literals;
using namespace testing::artifacts;
using testing::TempDir;
using Tree = std::vector<std::string>;

// Each archive holds the case's entry, then "after.txt"; the tree is what the
// whole temp dir holds afterwards, so an entry that escaped `target` shows.
struct NameCase {
  const char* label;
  // A view with its own length, since a C string would end at the NUL in "a\0b".
  std::string_view raw_name;  // bytes as stored in the headers
  int flags;
  const char* unicode_path;  // Info-ZIP Unicode Path field, when not null
  // "stale" flips the lowest bit of the CRC-32; "v2" keeps the CRC-32 right, so only the version
  // differs.
  const char* unicode_kind;  // "good", "stale" CRC-32 or "v2" version
  // Parent directories need entries of their own. An empty tree means the entry left nothing
  // behind.
  Tree tree;                 // besides "target/" and "target/after.txt"
};

// For "a/../b" the parent path is made one component at a time, so "target/a/" is created before
// ".." leads back and "b" lands in "target". A directory entry gets only its parents: "d/e\"
// leaves "target/d/" and no "e".
const NameCase kNameCases[] = {
    {"plain", "x.txt", 0, nullptr, "", {"target/x.txt"}},
    {"dot components stay",
     "./x/./y",
     0,
     nullptr,
     "",
     {"target/x/", "target/x/y"}},
    {"climbs back inside", "a/../b", 0, nullptr, "", {"target/a/", "target/b"}},
    {"parent of the start", "../outside.txt", 0, nullptr, "", {}},
    {"climbs out further down", "a/../../b", 0, nullptr, "", {}},
    {"empty components do not count", "a//../../c", 0, nullptr, "", {}},
    {"absolute", "/abs.txt", 0, nullptr, "", {}},
    {"NUL inside", "a\0b"sv, 0, nullptr, "", {}},
    {"backslash is a name character",
     "bin\\tool",
     0,
     nullptr,
     "",
     {"target/bin\\tool"}},
    {"trailing backslash is a directory", "bin\\", 0, nullptr, "", {}},
    {"directory inside a directory", "d/e\\", 0, nullptr, "", {"target/d/"}},
    {"code page 437", "\x81.txt", 0, nullptr, "", {"target/\u00fc.txt"}},
    {"code page 437 of UTF-8 bytes",
     "\xc3\xbc",
     0,
     nullptr,
     "",
     {"target/\u251c\u255d"}},
    {"UTF-8 flag", "\xc3\xbc.txt", 0x800, nullptr, "", {"target/\u00fc.txt"}},
    {"ill-formed UTF-8", "\xff.txt", 0x800, nullptr, "", {"target/\ufffd.txt"}},
    {"Unicode Path field",
     "plain.txt",
     0,
     "\u00fcn\u00ef.txt",
     "good",
     {"target/\u00fcn\u00ef.txt"}},
    {"stale Unicode Path field",
     "plain.txt",
     0,
     "\u00fcn\u00ef.txt",
     "stale",
     {"target/plain.txt"}},
    {"unknown Unicode Path version",
     "plain.txt",
     0,
     "\u00fcn\u00ef.txt",
     "v2",
     {"target/plain.txt"}},
    {"unsafe Unicode Path", "plain.txt", 0, "../up.txt", "good", {}},
};

// Writes one archive per case, "<path>.<index>", from groups of four
// arguments: name bytes in hex, flags, Unicode Path name, its kind.
constexpr const char* kNameArchives = R"PY(
args = sys.argv[2:]
for index in range(len(args) // 4):
    hex_name, flags, unicode, kind = args[4 * index:4 * index + 4]
    raw = bytes.fromhex(hex_name)
    extra = b''
    if kind:
        u = unicode.encode('utf-8')
        crc = zlib.crc32(raw) ^ (kind == 'stale')
        version = 2 if kind == 'v2' else 1
        extra = struct.pack('<HHBI', 0x7075, 5 + len(u), version, crc) + u
    with zipfile.ZipFile(f'{path}.{index}', 'w') as z:
        z.writestr(info('entry', raw=raw, flags=int(flags), extra=extra),
                   b'data')
        z.writestr(info('after.txt'), b'after')
)PY";

TEST(UnpackerNames, AcceptedNamesStayInsideTheDestination) {
  TempDir archive_dir;
  std::vector<std::string> args;
  for (const NameCase& c : kNameCases) {
    // The script reads fixed groups of four, so a null Unicode Path still takes up an argument.
    // Hex carries name bytes that an argument cannot hold, such as NUL.
    args.insert(args.end(),
                {to_hex(c.raw_name), std::to_string(c.flags),
                 c.unicode_path ? c.unicode_path : "", c.unicode_kind});
  }
  // "a.zip" is only a prefix here: the script writes "a.zip.0", "a.zip.1" and so on.
  python_zip(archive_dir / "a.zip", kNameArchives, archive_dir.path(), args);
  int index = 0;
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    EXPECT_EQ(unpack_file(archive_dir / ("a.zip." + std::to_string(index++)),
                          dir / "target"),
              std::nullopt);
    Tree expected = c.tree;
    // Expected even for a refused name, because unpacking "after.txt" creates "target".
    expected.push_back("target/");
    expected.push_back("target/after.txt");
    // list_tree returns sorted paths and vectors compare in order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(dir.path()), expected);
  }
}

}  // namespace
}  // namespace brax
