// Record layouts of the PKWARE ZIP format as the packer writes them and the
// unpacker reads them. All integers are little-endian.
//
// Local file header (30 bytes + name + extra), then the entry's data:
//   signature 4 | version needed 2 | flags 2 | method 2 | mod time 2 |
//   mod date 2 | crc-32 4 | compressed size 4 | uncompressed size 4 |
//   name length 2 | extra length 2
// Central directory header (46 bytes + name + extra + comment):
//   signature 4 | version made by 2 | version needed 2 | flags 2 | method 2 |
//   mod time 2 | mod date 2 | crc-32 4 | compressed size 4 |
//   uncompressed size 4 | name length 2 | extra length 2 | comment length 2 |
//   disk number start 2 | internal attributes 2 | external attributes 4 |
//   local header offset 4
// End of central directory record (22 bytes + comment):
//   signature 4 | this disk 2 | central directory disk 2 |
//   entries on this disk 2 | entries 2 | central directory size 4 |
//   central directory offset 4 | comment length 2
// ZIP64 end of central directory record (56 bytes):
//   signature 4 | record size after this field 8 | version made by 2 |
//   version needed 2 | this disk 4 | central directory disk 4 |
//   entries on this disk 8 | entries 8 | central directory size 8 |
//   central directory offset 8
// ZIP64 end of central directory locator (20 bytes):
//   signature 4 | disk with the ZIP64 end record 4 |
//   offset of the ZIP64 end record 8 | total disks 4
#pragma once

#include <cstddef>
#include <cstdint>

namespace brax::zip {

inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
inline constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
inline constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054b50;
inline constexpr std::uint32_t ZIP64_END_RECORD_SIGNATURE = 0x06064b50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_RECORD_SIZE = 22;
inline constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;

// Field offsets from the start of each record, as laid out above.
inline constexpr std::size_t LOCAL_METHOD_OFFSET = 8;
inline constexpr std::size_t LOCAL_COMPRESSED_SIZE_OFFSET = 18;
inline constexpr std::size_t LOCAL_NAME_LENGTH_OFFSET = 26;
inline constexpr std::size_t LOCAL_EXTRA_LENGTH_OFFSET = 28;

inline constexpr std::size_t CENTRAL_VERSION_MADE_BY_OFFSET = 4;
inline constexpr std::size_t CENTRAL_FLAGS_OFFSET = 8;
inline constexpr std::size_t CENTRAL_METHOD_OFFSET = 10;
inline constexpr std::size_t CENTRAL_CRC32_OFFSET = 16;
inline constexpr std::size_t CENTRAL_COMPRESSED_SIZE_OFFSET = 20;
inline constexpr std::size_t CENTRAL_UNCOMPRESSED_SIZE_OFFSET = 24;
inline constexpr std::size_t CENTRAL_NAME_LENGTH_OFFSET = 28;
inline constexpr std::size_t CENTRAL_EXTRA_LENGTH_OFFSET = 30;
inline constexpr std::size_t CENTRAL_COMMENT_LENGTH_OFFSET = 32;
inline constexpr std::size_t CENTRAL_DISK_START_OFFSET = 34;
inline constexpr std::size_t CENTRAL_EXTERNAL_ATTRIBUTES_OFFSET = 38;
inline constexpr std::size_t CENTRAL_LOCAL_HEADER_OFFSET_OFFSET = 42;

inline constexpr std::size_t END_THIS_DISK_OFFSET = 4;
inline constexpr std::size_t END_DIRECTORY_DISK_OFFSET = 6;
inline constexpr std::size_t END_DISK_ENTRIES_OFFSET = 8;
inline constexpr std::size_t END_ENTRIES_OFFSET = 10;
inline constexpr std::size_t END_DIRECTORY_SIZE_OFFSET = 12;
inline constexpr std::size_t END_DIRECTORY_OFFSET_OFFSET = 16;
inline constexpr std::size_t END_COMMENT_LENGTH_OFFSET = 20;

inline constexpr std::size_t ZIP64_END_THIS_DISK_OFFSET = 16;
inline constexpr std::size_t ZIP64_END_DIRECTORY_DISK_OFFSET = 20;
inline constexpr std::size_t ZIP64_END_DISK_ENTRIES_OFFSET = 24;
inline constexpr std::size_t ZIP64_END_ENTRIES_OFFSET = 32;
inline constexpr std::size_t ZIP64_END_DIRECTORY_SIZE_OFFSET = 40;
inline constexpr std::size_t ZIP64_END_DIRECTORY_OFFSET_OFFSET = 48;

inline constexpr std::size_t ZIP64_LOCATOR_DISK_OFFSET = 4;
inline constexpr std::size_t ZIP64_LOCATOR_RECORD_OFFSET = 8;
inline constexpr std::size_t ZIP64_LOCATOR_TOTAL_DISKS_OFFSET = 16;

// General purpose flag bits.
inline constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t FLAG_LZMA_END_MARKER = 1u << 1;
inline constexpr std::uint16_t FLAG_UTF8_NAME = 1u << 11;

// Compression methods.
inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
inline constexpr std::uint16_t METHOD_DEFLATE64 = 9;
inline constexpr std::uint16_t METHOD_BZIP2 = 12;
inline constexpr std::uint16_t METHOD_LZMA = 14;
inline constexpr std::uint16_t METHOD_ZSTD = 93;
inline constexpr std::uint16_t METHOD_XZ = 95;
inline constexpr std::uint16_t METHOD_PPMD = 98;
inline constexpr std::uint16_t METHOD_AES = 99;

// Extra field headers: id 2 | data size 2.
inline constexpr std::size_t EXTRA_HEADER_SIZE = 4;
inline constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
// Info-ZIP Unicode Path: version 1 | crc-32 of the header's name 4 | UTF-8
// name.
inline constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;

// What the packer writes.
inline constexpr std::uint16_t VERSION_NEEDED = 20;       // 2.0: Deflate
inline constexpr std::uint16_t VERSION_MADE_BY = 0x032D;  // UNIX, 4.5
inline constexpr std::uint8_t HOST_UNIX = 3;
// Version needed to read the ZIP64 end records (4.5).
inline constexpr std::uint16_t VERSION_NEEDED_ZIP64 = 45;
// The ZIP64 end record's own size field counts the bytes after that field.
inline constexpr std::uint64_t ZIP64_END_RECORD_REST = 44;

// MS-DOS date of 1980-01-01, the earliest the format can hold.
inline constexpr std::uint16_t DOS_DATE_MIN = 0x0021;

// Beyond these counts and offsets the ZIP64 end records are needed.
inline constexpr std::uint64_t MAX_16 = 0xFFFF;
inline constexpr std::uint64_t MAX_32 = 0xFFFFFFFF;

}  // namespace brax::zip
