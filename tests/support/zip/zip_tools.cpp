/*
 * Makes archives by running outside programs, passes them to the unpacker and reports what landed
 * on disk. Archive scripts go from python_zip through run_tool, which turns a failed process into
 * a test failure; unpack_file then loads the finished archive into memory for unpack_artifacts.
 * The remaining helpers find a 7-Zip program, describe the resulting tree and modes, and generate
 * repeatable input.
 */
#include "support/zip/zip_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fun_zip/unpacker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing::artifacts {
namespace {

// RawInfo overrides a private zipfile hook so that names and flags are written exactly as given.
// add_compressed swaps zipfile's compressor for one that returns the finished data on flush, so
// the CRC and full size still come from the original data; the swap is undone even on an error.
// patch reads the file from disk, so the ZipFile that wrote it must be closed first. It skips
// central records of 46 bytes plus name, extra field and comment, and each `places` entry gives
// the central offset before the local one.
constexpr const char* kPythonPreamble = R"PY(
import struct, subprocess, sys, zipfile, zlib
path = sys.argv[1]

class RawInfo(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits | self.name_flags

def info(name, raw=None, flags=0, extra=b'', system=3, attr=None,
         method=zipfile.ZIP_STORED):
    i = RawInfo(name, (2024, 1, 1, 0, 0, 0))
    i.raw = raw if raw is not None else name.encode('utf-8')
    i.name_flags = flags  # zipfile resets flag_bits when it writes
    i.extra = extra
    i.create_system = system
    i.compress_type = method
    if attr is not None:
        i.external_attr = attr
    return i

class Precompressed:
    def __init__(self, data):
        self.data = data
    def compress(self, _):
        return b''
    def flush(self):
        return self.data

def add_compressed(z, name, data, method, argv):
    packed = subprocess.run(argv, input=data, stdout=subprocess.PIPE,
                            check=True).stdout
    saved = zipfile._get_compressor, zipfile._check_compression
    zipfile._get_compressor = lambda *_: Precompressed(packed)
    zipfile._check_compression = lambda _: None
    try:
        z.writestr(info(name, method=method), data)
    finally:
        zipfile._get_compressor, zipfile._check_compression = saved

def patch(index, **fields):
    data = bytearray(open(path, 'rb').read())
    with zipfile.ZipFile(path) as z:
        local, central = z.infolist()[index].header_offset, z.start_dir
    for _ in range(index):
        n, e, c = struct.unpack_from('<HHH', data, central + 28)
        central += 46 + n + e + c
    places = {'method': (10, 8, '<H'), 'crc': (16, 14, '<I'),
              'csize': (20, 18, '<I'), 'usize': (24, 22, '<I')}
    for key, value in fields.items():
        in_central, in_local, form = places[key]
        struct.pack_into(form, data, central + in_central, value)
        struct.pack_into(form, data, local + in_local, value)
    open(path, 'wb').write(data)
)PY";

}  // namespace

void run_tool(const std::vector<std::string>& argv,
              const std::filesystem::path& directory) {
  ProcessOptions options;
  options.working_directory = directory;
  ProcessResult result = run_process(argv, options);
  // A failed ASSERT returns from this function only, so the caller carries on unless it checks for
  // the failure itself.
  ASSERT_TRUE(result.exited && result.exit_status == 0)
      << argv[0] << " failed: " << result.out << result.err;
}

void python_zip(const std::filesystem::path& archive, const std::string& body,
                const std::filesystem::path& directory,
                const std::vector<std::string>& args) {
  // With -c, Python sets sys.argv[0] to "-c", which puts the archive at index 1 and `args` from
  // index 2. A relative archive path is resolved in `directory`, where the tool runs.
  std::vector<std::string> argv = {
      "python3", "-c", std::string(kPythonPreamble) + body, archive.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  run_tool(argv, directory);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, so that bytes from 0x80 up don't shift to a negative index: 0xa5 gives 'a', then
  // '5'.
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string seven_zip() {
  for (const char* name : {"7zz", "7z"}) {
    if (have_program(name)) return name;
  }
  return "";
}

Bytes file_bytes(const std::filesystem::path& path) {
  std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

std::optional<std::string> unpack_file(
    const std::filesystem::path& archive,
    const std::filesystem::path& destination) {
  std::string error;
  // Success is told by the missing value, not by the text, so a failure with an empty message
  // still counts as one.
  if (unpack_artifacts(file_bytes(archive), destination, &error))
    return std::nullopt;
  return error;
}

std::vector<std::string> list_tree(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  std::error_code error;
  // With the error code, a root that can't be opened gives an empty list instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string path = it->path().lexically_relative(root).string();
    // is_directory follows links, so a link to a directory is excluded here and listed without the
    // slash; the iterator doesn't descend into it either.
    if (it->is_directory() && !it->is_symlink()) path += "/";
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows links, so a link reports its target's mode. The mask keeps setuid, setgid and
  // sticky bits too: 0100644 becomes 0644.
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

std::string sample_data(std::size_t size, std::uint32_t seed) {
  std::string data;
  // The last piece can overshoot `size` by at most 63 bytes, so this avoids reallocation.
  data.reserve(size + 64);
  std::uint32_t state = seed;
  auto next = [&state] {
    // Wraps modulo 2^32, which makes the data depend on the seed alone. The low byte is dropped
    // because the low bits of such a generator repeat after very short periods.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  while (data.size() < size) {
    if (next() % 8 == 0) {
      for (int i = 0; i < 64; ++i) data.push_back(static_cast<char>(next()));
    } else {
      data += "line " + std::to_string(next() % 100000) + " of the artifact\n";
    }
  }
  // Cuts the last line or noise block to the exact size.
  data.resize(size);
  return data;
}

}  // namespace brax::testing::artifacts
