#include "fun_zip/format/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "fun_zip/format/zip_format.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip/zip_listing.h"

namespace brax {
namespace {

using testing::have_program;
using testing::read_zip_with_python;
using testing::run_process;

std::uint64_t get_le(const Bytes& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes.at(at + i);
  return value;
}

PackedFiles tiny_entries(std::size_t count) {
  PackedFiles files;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05zu", i);
    // An empty input as one final fixed-Huffman block.
    files[name] = PackedFile{{0x03, 0x00}, 0, 0, 0100644};
  }
  return files;
}

// Handed to a sink, the archive arrives in pieces that join to the archive
// laid out whole, of the size announced beforehand.
TEST(ZipWriter, SinkGetsTheSameArchiveInPieces) {
  struct Case {
    const char* name;
    PackedFiles files;
  };
  PackedFiles two;
  two["a.txt"] = PackedFile{{0x4B, 0x04, 0x00}, 0x6B60A4A7, 1, 0100644};
  two["b/\xC3\xA9.bin"] = PackedFile{Bytes(70000, 0x5A), 7, 70000, 0100755};
  const Case kCases[] = {
      {"no entries", {}},
      {"two entries", two},
      // Directory records past one batch, and the ZIP64 end records.
      {"65536 entries", tiny_entries(65536)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const zip::DosDateTime modified{0x6000, 0x5A21};
    const Bytes whole = write_zip_archive(c.files, modified);
    EXPECT_EQ(zip_archive_size(c.files), whole.size());
    Bytes joined;
    std::size_t pieces = 0;
    write_zip_archive(c.files, modified, [&](ByteView piece) {
      joined.insert(joined.end(), piece.begin(), piece.end());
      ++pieces;
    });
    EXPECT_EQ(joined, whole);
    EXPECT_LE(pieces, 2 * c.files.size() + 1 + whole.size() / (64 * 1024));
  }
}

// The ZIP64 end records appear exactly when the 16-bit entry counts overflow.
TEST(ZipWriter, AddsZip64EndRecordsFrom65536Entries) {
  struct Case {
    std::size_t entries;
    bool zip64;
  };
  const Case kCases[] = {{65535, false}, {65536, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entries);
    const Bytes archive =
        write_zip_archive(tiny_entries(c.entries), {0, zip::kDosDateMin});

    const std::size_t end = archive.size() - zip::kEndRecordSize;
    ASSERT_EQ(get_le(archive, end, 4), zip::kEndRecordSignature);
    EXPECT_EQ(get_le(archive, end + 10, 2),
              std::min<std::size_t>(c.entries, 0xFFFF));
    const std::size_t locator = end - zip::kZip64LocatorSize;
    EXPECT_EQ(get_le(archive, locator, 4) == zip::kZip64LocatorSignature,
              c.zip64);
    if (c.zip64) {
      const std::size_t record = locator - zip::kZip64EndRecordSize;
      EXPECT_EQ(get_le(archive, locator + 8, 8), record);
      EXPECT_EQ(get_le(archive, record, 4), zip::kZip64EndRecordSignature);
      EXPECT_EQ(get_le(archive, record + 32, 8), c.entries);
      // The central directory starts right after the last entry's data.
      const std::uint64_t per_entry = zip::kLocalHeaderSize + 6 + 2;
      EXPECT_EQ(get_le(archive, record + 48, 8), per_entry * c.entries);
    }

    const testing::ZipListing listing = read_zip_with_python(archive, false);
    ASSERT_TRUE(listing.read) << listing.error;
    ASSERT_EQ(listing.entries.size(), c.entries);
    EXPECT_EQ(listing.entries.back().name, "f" + std::to_string(c.entries - 1));
    if (c.zip64 && have_program("7zz")) {
      testing::TempDir scratch;
      const auto result = run_process(
          {"7zz", "t", testing::save_archive(scratch, archive).string()});
      EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    }
  }
}

}  // namespace
}  // namespace brax
