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

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kZip64EndRecordSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;

// Field offsets from the start of each record, as laid out above.
inline constexpr std::size_t kLocalMethodOffset = 8;
inline constexpr std::size_t kLocalCompressedSizeOffset = 18;
inline constexpr std::size_t kLocalNameLengthOffset = 26;
inline constexpr std::size_t kLocalExtraLengthOffset = 28;

inline constexpr std::size_t kCentralVersionMadeByOffset = 4;
inline constexpr std::size_t kCentralFlagsOffset = 8;
inline constexpr std::size_t kCentralMethodOffset = 10;
inline constexpr std::size_t kCentralCrc32Offset = 16;
inline constexpr std::size_t kCentralCompressedSizeOffset = 20;
inline constexpr std::size_t kCentralUncompressedSizeOffset = 24;
inline constexpr std::size_t kCentralNameLengthOffset = 28;
inline constexpr std::size_t kCentralExtraLengthOffset = 30;
inline constexpr std::size_t kCentralCommentLengthOffset = 32;
inline constexpr std::size_t kCentralDiskStartOffset = 34;
inline constexpr std::size_t kCentralExternalAttributesOffset = 38;
inline constexpr std::size_t kCentralLocalHeaderOffsetOffset = 42;

inline constexpr std::size_t kEndThisDiskOffset = 4;
inline constexpr std::size_t kEndDirectoryDiskOffset = 6;
inline constexpr std::size_t kEndDiskEntriesOffset = 8;
inline constexpr std::size_t kEndEntriesOffset = 10;
inline constexpr std::size_t kEndDirectorySizeOffset = 12;
inline constexpr std::size_t kEndDirectoryOffsetOffset = 16;
inline constexpr std::size_t kEndCommentLengthOffset = 20;

inline constexpr std::size_t kZip64EndThisDiskOffset = 16;
inline constexpr std::size_t kZip64EndDirectoryDiskOffset = 20;
inline constexpr std::size_t kZip64EndDiskEntriesOffset = 24;
inline constexpr std::size_t kZip64EndEntriesOffset = 32;
inline constexpr std::size_t kZip64EndDirectorySizeOffset = 40;
inline constexpr std::size_t kZip64EndDirectoryOffsetOffset = 48;

inline constexpr std::size_t kZip64LocatorDiskOffset = 4;
inline constexpr std::size_t kZip64LocatorRecordOffset = 8;
inline constexpr std::size_t kZip64LocatorTotalDisksOffset = 16;

// General purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 1u << 0;
inline constexpr std::uint16_t kFlagLzmaEndMarker = 1u << 1;
inline constexpr std::uint16_t kFlagUtf8Name = 1u << 11;

// Compression methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodXz = 95;
inline constexpr std::uint16_t kMethodPpmd = 98;
inline constexpr std::uint16_t kMethodAes = 99;

// Extra field headers: id 2 | data size 2.
inline constexpr std::size_t kExtraHeaderSize = 4;
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
// Info-ZIP Unicode Path: version 1 | crc-32 of the header's name 4 | UTF-8
// name.
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;

// What the packer writes.
inline constexpr std::uint16_t kVersionNeeded = 20;      // 2.0: Deflate
inline constexpr std::uint16_t kVersionMadeBy = 0x032D;  // UNIX, 4.5
inline constexpr std::uint8_t kHostUnix = 3;
// Version needed to read the ZIP64 end records (4.5).
inline constexpr std::uint16_t kVersionNeededZip64 = 45;
// The ZIP64 end record's own size field counts the bytes after that field.
inline constexpr std::uint64_t kZip64EndRecordRest = 44;

// MS-DOS date of 1980-01-01, the earliest the format can hold.
inline constexpr std::uint16_t kDosDateMin = 0x0021;

// Beyond these counts and offsets the ZIP64 end records are needed.
inline constexpr std::uint64_t kMax16 = 0xFFFF;
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

}  // namespace brax::zip
