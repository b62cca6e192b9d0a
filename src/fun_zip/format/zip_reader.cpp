#include "fun_zip/format/zip_reader.h"

#include <algorithm>

#include "fun_zip/format/entry_name.h"
#include "fun_zip/format/zip_format.h"

namespace brax {
namespace {

// The `width`-byte little-endian integer at `at`; the caller has checked that
// it lies inside `bytes`.
std::uint64_t get_le(ByteView bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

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
  if (archive.size() < zip::END_RECORD_SIZE) return std::nullopt;
  std::size_t last = archive.size() - zip::END_RECORD_SIZE;
  std::size_t first = last > zip::MAX_16 ? last - zip::MAX_16 : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (get_le(archive, at, 4) != zip::END_RECORD_SIGNATURE) continue;
    std::size_t comment_length = get_le(archive, at + 20, 2);
    if (comment_length <= last - at) return at;
  }
  return std::nullopt;
}

// Reads the ZIP64 end record that the locator just before the end record at
// `end` points to.
std::optional<Directory> read_zip64_end(ByteView archive, std::size_t end) {
  std::size_t locator = end - zip::ZIP64_LOCATOR_SIZE;
  if (get_le(archive, locator + 4, 4) != 0) return std::nullopt;
  if (get_le(archive, locator + 16, 4) > 1) return std::nullopt;
  std::uint64_t record = get_le(archive, locator + 8, 8);
  if (!fits(record, zip::ZIP64_END_RECORD_SIZE, locator)) return std::nullopt;
  if (get_le(archive, record, 4) != zip::ZIP64_END_RECORD_SIGNATURE ||
      get_le(archive, record + 16, 4) != 0 ||
      get_le(archive, record + 20, 4) != 0 ||
      get_le(archive, record + 24, 8) != get_le(archive, record + 32, 8)) {
    return std::nullopt;
  }
  return Directory{get_le(archive, record + 32, 8),
                   get_le(archive, record + 40, 8),
                   get_le(archive, record + 48, 8), record};
}

std::optional<Directory> find_directory(ByteView archive) {
  auto end = find_end_record(archive);
  if (!end) return std::nullopt;
  if (*end >= zip::ZIP64_LOCATOR_SIZE &&
      get_le(archive, *end - zip::ZIP64_LOCATOR_SIZE, 4) ==
          zip::ZIP64_LOCATOR_SIGNATURE) {
    return read_zip64_end(archive, *end);
  }
  // Parts of a multi-disk archive name other disks or split their entries.
  if (get_le(archive, *end + 4, 2) != 0 || get_le(archive, *end + 6, 2) != 0 ||
      get_le(archive, *end + 8, 2) != get_le(archive, *end + 10, 2)) {
    return std::nullopt;
  }
  return Directory{get_le(archive, *end + 10, 2), get_le(archive, *end + 12, 4),
                   get_le(archive, *end + 16, 4), *end};
}

// Replaces the header fields that hold all ones by their ZIP64 values, which
// follow in this order and only for the fields that need them.
bool apply_zip64_field(ByteView extra, CentralEntry& entry,
                       std::uint32_t disk_start) {
  std::uint64_t* wide[] = {&entry.uncompressed_size, &entry.compressed_size,
                           &entry.local_header_offset};
  bool needed = disk_start == zip::MAX_16;
  for (std::uint64_t* value : wide) needed = needed || *value == zip::MAX_32;
  if (!needed) return true;
  auto field = find_extra_field(extra, zip::EXTRA_ZIP64);
  if (!field) return false;
  std::size_t at = 0;
  for (std::uint64_t* value : wide) {
    if (*value != zip::MAX_32) continue;
    if (field->size() - at < 8) return false;
    *value = get_le(*field, at, 8);
    at += 8;
  }
  return true;
}

// Where the compressed data of `entry` begins, through its local header.
std::optional<std::uint64_t> data_offset(ByteView archive,
                                         const CentralEntry& entry,
                                         std::string* error) {
  std::uint64_t header = entry.local_header_offset;
  if (!fits(header, zip::LOCAL_HEADER_SIZE, archive.size()) ||
      get_le(archive, header, 4) != zip::LOCAL_HEADER_SIGNATURE) {
    *error = "missing local header";
    return std::nullopt;
  }
  std::uint64_t data =
      header + zip::LOCAL_HEADER_SIZE +
      get_le(archive, header + zip::LOCAL_NAME_LENGTH_OFFSET, 2) +
      get_le(archive, header + zip::LOCAL_NAME_LENGTH_OFFSET + 2, 2);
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
  if (directory->entries > directory->size / zip::CENTRAL_HEADER_SIZE)
    return std::nullopt;
  std::vector<CentralEntry> entries;
  entries.reserve(directory->entries);
  std::size_t at = directory->offset;
  std::size_t end = directory->offset + directory->size;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    if (end - at < zip::CENTRAL_HEADER_SIZE ||
        get_le(archive, at, 4) != zip::CENTRAL_HEADER_SIGNATURE) {
      return std::nullopt;
    }
    std::size_t name_length = get_le(archive, at + 28, 2);
    std::size_t extra_length = get_le(archive, at + 30, 2);
    std::size_t comment_length = get_le(archive, at + 32, 2);
    std::size_t record =
        zip::CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
    if (end - at < record) return std::nullopt;
    ByteView name = archive.subspan(at + zip::CENTRAL_HEADER_SIZE, name_length);
    ByteView extra = archive.subspan(
        at + zip::CENTRAL_HEADER_SIZE + name_length, extra_length);
    CentralEntry entry;
    entry.version_made_by = get_le(archive, at + 4, 2);
    entry.flags = get_le(archive, at + 8, 2);
    entry.method = get_le(archive, at + 10, 2);
    entry.crc32 = get_le(archive, at + 16, 4);
    entry.compressed_size = get_le(archive, at + 20, 4);
    entry.uncompressed_size = get_le(archive, at + 24, 4);
    entry.external_attributes = get_le(archive, at + 38, 4);
    entry.local_header_offset = get_le(archive, at + 42, 4);
    if (!apply_zip64_field(extra, entry, get_le(archive, at + 34, 2)))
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
