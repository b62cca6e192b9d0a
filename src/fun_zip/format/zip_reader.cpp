/*
 * Parses the directory of a ZIP archive held in memory and locates an entry's compressed bytes.
 * The end record is found first and leads, directly or through the ZIP64 records, to the central
 * directory, whose headers become the list of entries. Data is found through the local header in a
 * separate step, so a broken local header fails only its own entry and not the whole listing.
 */
#include "fun_zip/format/zip_reader.h"

#include <algorithm>

#include "fun_zip/format/entry_name.h"
#include "fun_zip/format/little_endian.h"
#include "fun_zip/format/zip_format.h"

namespace brax {
namespace {

using namespace zip;

// True when [offset, offset + size) lies inside [0, limit).
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Subtracting rather than adding keeps a huge 64-bit offset or size from wrapping round: with
  // limit 100 and offset 90, a size of 10 fits and 11 does not.
  return offset <= limit && size <= limit - offset;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // where the end records begin
};

// The end record is the last record of the archive, followed only by its
// comment of up to 65535 bytes, so it is searched for backwards from the end.
std::optional<std::size_t> find_end_record(ByteView archive) {
  if (archive.size() < kEndRecordSize) return std::nullopt;
  std::size_t last = archive.size() - kEndRecordSize;
  std::size_t first = last > kMax16 ? last - kMax16 : 0;
  // Visits `last` down to `first`, both included; the decrement inside the test lets an unsigned
  // index reach 0.
  for (std::size_t at = last + 1; at-- > first;) {
    if (get_u32(archive, at) != kEndRecordSignature) continue;
    std::size_t comment_length = get_u16(archive, at + kEndCommentLengthOffset);
    // The signature can also turn up by chance in the comment, so a candidate counts only if its
    // own comment fits in the bytes after it. A shorter comment passes too, which allows trailing
    // data.
    if (comment_length <= last - at) return at;
  }
  return std::nullopt;
}

// Reads the ZIP64 end record that the locator just before the end record at
// `end` points to.
std::optional<Directory> read_zip64_end(ByteView archive, std::size_t end) {
  std::size_t locator = end - kZip64LocatorSize;
  if (get_u32(archive, locator + kZip64LocatorDiskOffset) != 0)
    return std::nullopt;
  if (get_u32(archive, locator + kZip64LocatorTotalDisksOffset) > 1)
    return std::nullopt;
  std::uint64_t record = get_u64(archive, locator + kZip64LocatorRecordOffset);
  // The record must end before the locator begins, which also bounds the fixed-offset reads below.
  if (!fits(record, kZip64EndRecordSize, locator)) return std::nullopt;
  if (get_u32(archive, record) != kZip64EndRecordSignature ||
      get_u32(archive, record + kZip64EndThisDiskOffset) != 0 ||
      get_u32(archive, record + kZip64EndDirectoryDiskOffset) != 0 ||
      get_u64(archive, record + kZip64EndDiskEntriesOffset) !=
          get_u64(archive, record + kZip64EndEntriesOffset)) {
    return std::nullopt;
  }
  return Directory{get_u64(archive, record + kZip64EndEntriesOffset),
                   get_u64(archive, record + kZip64EndDirectorySizeOffset),
                   get_u64(archive, record + kZip64EndDirectoryOffsetOffset),
                   record};
}

std::optional<Directory> find_directory(ByteView archive) {
  auto end = find_end_record(archive);
  if (!end) return std::nullopt;
  // The locator alone decides: once its signature is there, a bad ZIP64 record fails the whole
  // lookup instead of falling back to the plain end record's fields.
  if (*end >= kZip64LocatorSize &&
      get_u32(archive, *end - kZip64LocatorSize) == kZip64LocatorSignature) {
    return read_zip64_end(archive, *end);
  }
  // Parts of a multi-disk archive name other disks or split their entries.
  if (get_u16(archive, *end + kEndThisDiskOffset) != 0 ||
      get_u16(archive, *end + kEndDirectoryDiskOffset) != 0 ||
      get_u16(archive, *end + kEndDiskEntriesOffset) !=
          get_u16(archive, *end + kEndEntriesOffset)) {
    return std::nullopt;
  }
  return Directory{get_u16(archive, *end + kEndEntriesOffset),
                   get_u32(archive, *end + kEndDirectorySizeOffset),
                   get_u32(archive, *end + kEndDirectoryOffsetOffset), *end};
}

// Replaces the header fields that hold all ones by their ZIP64 values, which
// follow in this order and only for the fields that need them.
bool apply_zip64_field(ByteView extra, CentralEntry& entry,
                       std::uint32_t disk_start) {
  std::uint64_t* wide[] = {&entry.uncompressed_size, &entry.compressed_size,
                           &entry.local_header_offset};
  bool needed = disk_start == kMax16;
  for (std::uint64_t* value : wide) needed = needed || *value == kMax32;
  if (!needed) return true;
  auto field = find_extra_field(extra, kExtraZip64);
  if (!field) return false;
  std::size_t at = 0;
  for (std::uint64_t* value : wide) {
    // A value that is not all ones takes no room in the extra field. If only the local header
    // offset is marked, its 64-bit value sits at byte 0, not at byte 16.
    if (*value != kMax32) continue;
    if (field->size() - at < 8) return false;
    *value = get_u64(*field, at);
    at += 8;
  }
  return true;
}

// Where the compressed data of `entry` begins, through its local header.
std::optional<std::uint64_t> data_offset(ByteView archive,
                                         const CentralEntry& entry,
                                         std::string* error) {
  std::uint64_t header = entry.local_header_offset;
  if (!fits(header, kLocalHeaderSize, archive.size()) ||
      get_u32(archive, header) != kLocalHeaderSignature) {
    *error = "missing local header";
    return std::nullopt;
  }
  // The name and extra lengths come from the local header, since they may differ from those in the
  // central directory. With a header at 100, a 5-byte name and no extra data, the data begins at
  // 135.
  std::uint64_t data = header + kLocalHeaderSize +
                       get_u16(archive, header + kLocalNameLengthOffset) +
                       get_u16(archive, header + kLocalExtraLengthOffset);
  if (data > archive.size()) {
    *error = "local header runs past the archive";
    return std::nullopt;
  }
  if (!fits(data, entry.compressed_size, archive.size())) {
    *error = "entry data runs past the archive";
    return std::nullopt;
  }
  return data;
}

// Marks every entry whose bytes, local header to end of data, overlap
// another entry's. With the spans sorted by start, a span overlaps a later
// one exactly when the next span starts before it ends, and an earlier one
// exactly when it starts before the furthest end seen so far.
void mark_overlaps(ByteView archive, std::vector<CentralEntry>& entries) {
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t entry;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  std::string unused;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An entry whose local header or data does not check out has no known span and is left out of
    // the comparison.
    auto data = data_offset(archive, entries[i], &unused);
    if (data)
      spans.push_back({entries[i].local_header_offset,
                       *data + entries[i].compressed_size, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  // Keeping the furthest end, not just the previous one, catches a span nested in an earlier long
  // one: with 0-100, 10-40 and 50-90, the third clears the second but still starts before 100.
  std::uint64_t furthest_end = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    bool overlaps = (i > 0 && spans[i].start < furthest_end) ||
                    (i + 1 < spans.size() && spans[i + 1].start < spans[i].end);
    if (overlaps) entries[spans[i].entry].overlaps_another = true;
    furthest_end = std::max(furthest_end, spans[i].end);
  }
}

}  // namespace

std::optional<std::vector<CentralEntry>> read_central_directory(
    ByteView archive) {
  auto directory = find_directory(archive);
  if (!directory || !fits(directory->offset, directory->size, directory->limit))
    return std::nullopt;
  // Each header takes at least 46 bytes, so a directory of 100 bytes can hold at most 2. Checking
  // this before the reserve keeps a false count from asking for huge memory.
  if (directory->entries > directory->size / kCentralHeaderSize)
    return std::nullopt;
  std::vector<CentralEntry> entries;
  entries.reserve(directory->entries);
  std::size_t at = directory->offset;
  std::size_t end = directory->offset + directory->size;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    if (end - at < kCentralHeaderSize ||
        get_u32(archive, at) != kCentralHeaderSignature) {
      return std::nullopt;
    }
    std::size_t name_length = get_u16(archive, at + kCentralNameLengthOffset);
    std::size_t extra_length = get_u16(archive, at + kCentralExtraLengthOffset);
    std::size_t comment_length =
        get_u16(archive, at + kCentralCommentLengthOffset);
    std::size_t record =
        kCentralHeaderSize + name_length + extra_length + comment_length;
    // Passing this also keeps `at` from going past `end`, so `end - at` cannot wrap in the next
    // round.
    if (end - at < record) return std::nullopt;
    ByteView name = archive.subspan(at + kCentralHeaderSize, name_length);
    ByteView extra =
        archive.subspan(at + kCentralHeaderSize + name_length, extra_length);
    CentralEntry entry;
    entry.version_made_by = get_u16(archive, at + kCentralVersionMadeByOffset);
    entry.flags = get_u16(archive, at + kCentralFlagsOffset);
    entry.method = get_u16(archive, at + kCentralMethodOffset);
    entry.crc32 = get_u32(archive, at + kCentralCrc32Offset);
    entry.compressed_size = get_u32(archive, at + kCentralCompressedSizeOffset);
    entry.uncompressed_size =
        get_u32(archive, at + kCentralUncompressedSizeOffset);
    entry.external_attributes =
        get_u32(archive, at + kCentralExternalAttributesOffset);
    entry.local_header_offset =
        get_u32(archive, at + kCentralLocalHeaderOffsetOffset);
    // Runs after the 32-bit fields are filled in, since their all-ones values tell which ones to
    // replace.
    if (!apply_zip64_field(extra, entry,
                           get_u16(archive, at + kCentralDiskStartOffset)))
      return std::nullopt;
    entry.name = decode_entry_name(name, entry.flags, extra);
    entries.push_back(std::move(entry));
    at += record;
  }
  mark_overlaps(archive, entries);
  return entries;
}

// Reads only the end records and walks no headers, so the count is what the archive claims, even
// where read_central_directory would reject it.
std::optional<std::uint64_t> declared_entry_count(ByteView archive) {
  const auto directory = find_directory(archive);
  if (!directory) return std::nullopt;
  return directory->entries;
}

std::optional<ByteView> locate_entry_data(ByteView archive,
                                          const CentralEntry& entry,
                                          std::string* error) {
  auto data = data_offset(archive, entry, error);
  if (!data) return std::nullopt;
  // data_offset has checked that `compressed_size` bytes fit from there on, so the slice lies
  // inside the archive.
  return archive.subspan(*data, entry.compressed_size);
}

}  // namespace brax
