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
  if (archive.size() < END_RECORD_SIZE) return std::nullopt;
  std::size_t last = archive.size() - END_RECORD_SIZE;
  std::size_t first = last > MAX_16 ? last - MAX_16 : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (get_u32(archive, at) != END_RECORD_SIGNATURE) continue;
    std::size_t comment_length =
        get_u16(archive, at + END_COMMENT_LENGTH_OFFSET);
    if (comment_length <= last - at) return at;
  }
  return std::nullopt;
}

// Reads the ZIP64 end record that the locator just before the end record at
// `end` points to.
std::optional<Directory> read_zip64_end(ByteView archive, std::size_t end) {
  std::size_t locator = end - ZIP64_LOCATOR_SIZE;
  if (get_u32(archive, locator + ZIP64_LOCATOR_DISK_OFFSET) != 0)
    return std::nullopt;
  if (get_u32(archive, locator + ZIP64_LOCATOR_TOTAL_DISKS_OFFSET) > 1)
    return std::nullopt;
  std::uint64_t record =
      get_u64(archive, locator + ZIP64_LOCATOR_RECORD_OFFSET);
  if (!fits(record, ZIP64_END_RECORD_SIZE, locator)) return std::nullopt;
  if (get_u32(archive, record) != ZIP64_END_RECORD_SIGNATURE ||
      get_u32(archive, record + ZIP64_END_THIS_DISK_OFFSET) != 0 ||
      get_u32(archive, record + ZIP64_END_DIRECTORY_DISK_OFFSET) != 0 ||
      get_u64(archive, record + ZIP64_END_DISK_ENTRIES_OFFSET) !=
          get_u64(archive, record + ZIP64_END_ENTRIES_OFFSET)) {
    return std::nullopt;
  }
  return Directory{get_u64(archive, record + ZIP64_END_ENTRIES_OFFSET),
                   get_u64(archive, record + ZIP64_END_DIRECTORY_SIZE_OFFSET),
                   get_u64(archive, record + ZIP64_END_DIRECTORY_OFFSET_OFFSET),
                   record};
}

std::optional<Directory> find_directory(ByteView archive) {
  auto end = find_end_record(archive);
  if (!end) return std::nullopt;
  if (*end >= ZIP64_LOCATOR_SIZE &&
      get_u32(archive, *end - ZIP64_LOCATOR_SIZE) == ZIP64_LOCATOR_SIGNATURE) {
    return read_zip64_end(archive, *end);
  }
  // Parts of a multi-disk archive name other disks or split their entries.
  if (get_u16(archive, *end + END_THIS_DISK_OFFSET) != 0 ||
      get_u16(archive, *end + END_DIRECTORY_DISK_OFFSET) != 0 ||
      get_u16(archive, *end + END_DISK_ENTRIES_OFFSET) !=
          get_u16(archive, *end + END_ENTRIES_OFFSET)) {
    return std::nullopt;
  }
  return Directory{get_u16(archive, *end + END_ENTRIES_OFFSET),
                   get_u32(archive, *end + END_DIRECTORY_SIZE_OFFSET),
                   get_u32(archive, *end + END_DIRECTORY_OFFSET_OFFSET), *end};
}

// Replaces the header fields that hold all ones by their ZIP64 values, which
// follow in this order and only for the fields that need them.
bool apply_zip64_field(ByteView extra, CentralEntry& entry,
                       std::uint32_t disk_start) {
  std::uint64_t* wide[] = {&entry.uncompressed_size, &entry.compressed_size,
                           &entry.local_header_offset};
  bool needed = disk_start == MAX_16;
  for (std::uint64_t* value : wide) needed = needed || *value == MAX_32;
  if (!needed) return true;
  auto field = find_extra_field(extra, EXTRA_ZIP64);
  if (!field) return false;
  std::size_t at = 0;
  for (std::uint64_t* value : wide) {
    if (*value != MAX_32) continue;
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
  if (!fits(header, LOCAL_HEADER_SIZE, archive.size()) ||
      get_u32(archive, header) != LOCAL_HEADER_SIGNATURE) {
    *error = "missing local header";
    return std::nullopt;
  }
  std::uint64_t data = header + LOCAL_HEADER_SIZE +
                       get_u16(archive, header + LOCAL_NAME_LENGTH_OFFSET) +
                       get_u16(archive, header + LOCAL_EXTRA_LENGTH_OFFSET);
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
    auto data = data_offset(archive, entries[i], &unused);
    if (data)
      spans.push_back({entries[i].local_header_offset,
                       *data + entries[i].compressed_size, i});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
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
  if (directory->entries > directory->size / CENTRAL_HEADER_SIZE)
    return std::nullopt;
  std::vector<CentralEntry> entries;
  entries.reserve(directory->entries);
  std::size_t at = directory->offset;
  std::size_t end = directory->offset + directory->size;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    if (end - at < CENTRAL_HEADER_SIZE ||
        get_u32(archive, at) != CENTRAL_HEADER_SIGNATURE) {
      return std::nullopt;
    }
    std::size_t name_length = get_u16(archive, at + CENTRAL_NAME_LENGTH_OFFSET);
    std::size_t extra_length =
        get_u16(archive, at + CENTRAL_EXTRA_LENGTH_OFFSET);
    std::size_t comment_length =
        get_u16(archive, at + CENTRAL_COMMENT_LENGTH_OFFSET);
    std::size_t record =
        CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
    if (end - at < record) return std::nullopt;
    ByteView name = archive.subspan(at + CENTRAL_HEADER_SIZE, name_length);
    ByteView extra =
        archive.subspan(at + CENTRAL_HEADER_SIZE + name_length, extra_length);
    CentralEntry entry;
    entry.version_made_by =
        get_u16(archive, at + CENTRAL_VERSION_MADE_BY_OFFSET);
    entry.flags = get_u16(archive, at + CENTRAL_FLAGS_OFFSET);
    entry.method = get_u16(archive, at + CENTRAL_METHOD_OFFSET);
    entry.crc32 = get_u32(archive, at + CENTRAL_CRC32_OFFSET);
    entry.compressed_size =
        get_u32(archive, at + CENTRAL_COMPRESSED_SIZE_OFFSET);
    entry.uncompressed_size =
        get_u32(archive, at + CENTRAL_UNCOMPRESSED_SIZE_OFFSET);
    entry.external_attributes =
        get_u32(archive, at + CENTRAL_EXTERNAL_ATTRIBUTES_OFFSET);
    entry.local_header_offset =
        get_u32(archive, at + CENTRAL_LOCAL_HEADER_OFFSET_OFFSET);
    if (!apply_zip64_field(extra, entry,
                           get_u16(archive, at + CENTRAL_DISK_START_OFFSET)))
      return std::nullopt;
    entry.name = decode_entry_name(name, entry.flags, extra);
    entries.push_back(std::move(entry));
    at += record;
  }
  mark_overlaps(archive, entries);
  return entries;
}

std::optional<ByteView> locate_entry_data(ByteView archive,
                                          const CentralEntry& entry,
                                          std::string* error) {
  auto data = data_offset(archive, entry, error);
  if (!data) return std::nullopt;
  return archive.subspan(*data, entry.compressed_size);
}

}  // namespace brax
