/*
 * Reads an archive back by saving it to a scratch directory and running a Python script on it,
 * whose standard output is parsed here. Script and parser share one fixed layout: a count, then
 * one line per entry with its fields split by spaces. The order of the fields in the script and in
 * the reading loop must therefore change together, and no field may contain a space.
 */
#include "support/zip/zip_listing.h"

#include <sstream>

namespace brax::testing {
namespace {

// Prints the archive comment's length, then one line of fields per entry.
// Everything is written at once: the environment may ask for unbuffered output.
constexpr const char* kZipFieldsScript = R"(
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

// Undoes the script's hex, two digits to a byte, so "4142" gives "AB". The script prints "-" for
// empty contents, as an empty field would vanish between spaces and shift the parse.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The system's interpreter when there is one: version-manager shims on PATH
// cost a second or more per start on a busy machine.
std::string python3() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3"
                                                     : "python3";
}

}  // namespace

std::filesystem::path save_archive(const TempDir& directory,
                                   const Bytes& archive) {
  const std::filesystem::path path = directory / "archive.zip";
  write_file(path, as_text(archive));
  return path;
}

ZipListing read_zip_with_python(const Bytes& archive, bool full) {
  // Must outlive the process: the archive is deleted with this directory.
  TempDir scratch;
  const ProcessResult result =
      run_process({python3(), "-c", kZipFieldsScript,
                   save_archive(scratch, archive), full ? "full" : "names"});
  ZipListing listing;
  // A Python exception ends the script with a nonzero status, so its traceback becomes the error
  // and `read` stays false.
  if (!result.exited || result.exit_status != 0) {
    listing.error = result.err;
    return listing;
  }
  std::istringstream lines(result.out);
  lines >> listing.comment_length;
  // Reused for each line; every field is overwritten before the copy is stored.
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
    // The script joins date and time with an underscore to keep them one token; index 10 is that
    // underscore, just after "YYYY-MM-DD".
    entry.modified[10] = ' ';
    listing.entries.push_back(entry);
  }
  listing.read = true;
  return listing;
}

}  // namespace brax::testing
