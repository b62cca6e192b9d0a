// For the packer's tests: archives read back by an independent reader, Python's
// zipfile, which also checks every entry's CRC-32 as it inflates it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing {

struct ZipEntryFields {
  std::string name;  // raw bytes as stored
  int flags = 0;
  int method = 0;
  int made_by_version = 0;
  int made_by_system = 0;
  int version_needed = 0;
  std::uint32_t external_attributes = 0;
  int internal_attributes = 0;
  int extra_length = 0;
  int comment_length = 0;
  std::string modified;  // "YYYY-MM-DD hh:mm:ss"
  int local_flags = 0;
  int local_extra_length = 0;
  std::string contents;
};

struct ZipListing {
  bool read = false;  // false when zipfile refused the archive
  std::string error;
  int comment_length = 0;
  std::vector<ZipEntryFields> entries;
};

// Prints the archive comment's length, then one line of fields per entry.
// Everything is written at once: the environment may ask for unbuffered output.
inline constexpr const char* kZipFieldsScript = R"(
import struct, sys, zipfile
full = sys.argv[2] == 'full'
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:
    lines = [str(len(z.comment))]
    for i in z.infolist():
        local = [0] * 11
        if full:
            raw.seek(i.header_offset)
            local = struct.unpack('<IHHHHHIIIHH', raw.read(30))
        name = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        lines.append(' '.join(map(str, [
            name.hex(), i.flag_bits, i.compress_type, i.create_version,
            i.create_system, i.extract_version, i.external_attr,
            i.internal_attr, len(i.extra), len(i.comment),
            '%04d-%02d-%02d_%02d:%02d:%02d' % i.date_time, local[2], local[10],
            (z.read(i).hex() if full else '') or '-'])))
sys.stdout.write('\n'.join(lines) + '\n')
)";

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Writes `archive` to `directory`/archive.zip and returns that path.
inline std::filesystem::path save_archive(const TempDir& directory,
                                          const Bytes& archive) {
  const std::filesystem::path path = directory / "archive.zip";
  write_file(path, as_text(archive));
  return path;
}

// The system's interpreter when there is one: version-manager shims on PATH
// cost a second or more per start on a busy machine.
inline std::string python3() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3"
                                                     : "python3";
}

// With `full` false, only the central directory is read: no local header
// fields, no contents (much quicker for archives of many entries).
inline ZipListing read_zip_with_python(const Bytes& archive, bool full = true) {
  TempDir scratch;
  const ProcessResult result =
      run_process({python3(), "-c", kZipFieldsScript,
                   save_archive(scratch, archive), full ? "full" : "names"});
  ZipListing listing;
  if (!result.exited || result.exit_status != 0) {
    listing.error = result.err;
    return listing;
  }
  std::istringstream lines(result.out);
  lines >> listing.comment_length;
  ZipEntryFields entry;
  std::string name_hex, contents_hex;
  while (lines >> name_hex >> entry.flags >> entry.method >>
         entry.made_by_version >> entry.made_by_system >>
         entry.version_needed >> entry.external_attributes >>
         entry.internal_attributes >> entry.extra_length >>
         entry.comment_length >> entry.modified >> entry.local_flags >>
         entry.local_extra_length >> contents_hex) {
    entry.name = from_hex(name_hex);
    entry.contents = from_hex(contents_hex);
    entry.modified[10] = ' ';
    listing.entries.push_back(entry);
  }
  listing.read = true;
  return listing;
}

}  // namespace brax::testing
