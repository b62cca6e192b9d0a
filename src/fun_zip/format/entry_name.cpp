#include "fun_zip/format/entry_name.h"

#include <zlib.h>

#include <array>
#include <optional>

#include "common/text.h"
#include "fun_zip/format/little_endian.h"
#include "fun_zip/format/zip_format.h"

namespace brax {
namespace {

// Code points of code page 437's upper half (bytes 0x80 to 0xFF); the lower
// half is ASCII.
constexpr std::array<char16_t, 128> kCp437Upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA,
    0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6,
    0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC,
    0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC,
    0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B,
    0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568,
    0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518,
    0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// Every code point of the table lies below U+10000: two or three bytes.
void append_utf8(std::string& out, char16_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string decode_cp437(ByteView raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::uint8_t byte : raw) {
    append_utf8(out, byte < 0x80 ? char16_t{byte} : kCp437Upper[byte - 0x80]);
  }
  return out;
}

// The Unicode Path field is trusted only while it matches the name it was
// written for: a tool that renames an entry without knowing the field leaves a
// stale one behind, and the CRC-32 tells.
std::optional<std::string> unicode_path(ByteView raw_name, ByteView extra) {
  auto field = find_extra_field(extra, zip::kExtraUnicodePath);
  if (!field || field->size() < 5 || (*field)[0] != 1) return std::nullopt;
  std::uint32_t name_crc = crc32_z(0, raw_name.data(), raw_name.size());
  if (zip::get_u32(*field, 1) != name_crc) return std::nullopt;
  return to_utf8_lossy(as_text(field->subspan(5)));
}

}  // namespace

std::optional<ByteView> find_extra_field(ByteView extra, std::uint16_t id) {
  std::size_t at = 0;
  while (extra.size() - at >= zip::kExtraHeaderSize) {
    const std::uint16_t field_id = zip::get_u16(extra, at);
    const std::size_t size = zip::get_u16(extra, at + 2);
    at += zip::kExtraHeaderSize;
    if (size > extra.size() - at) return std::nullopt;
    if (field_id == id) return extra.subspan(at, size);
    at += size;
  }
  return std::nullopt;
}

std::string decode_entry_name(ByteView raw_name, std::uint16_t flags,
                              ByteView extra) {
  if (auto name = unicode_path(raw_name, extra)) return *name;
  if (flags & zip::kFlagUtf8Name) return to_utf8_lossy(as_text(raw_name));
  return decode_cp437(raw_name);
}

}  // namespace brax
