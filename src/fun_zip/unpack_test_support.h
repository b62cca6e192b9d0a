// For the unpacker's tests: archives made by real tools (7-Zip, Info-ZIP zip,
// Python's zipfile with the zstd and xz programs), unpacked into temp dirs and
// compared as whole trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fun_zip/unpacker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing::artifacts {

// Helpers for the Python scripts: `path` is the archive to write; `info` makes
// an entry with exact name bytes, flags, extra field and attributes;
// `add_compressed` stores data compressed by an outside program under a
// method zipfile does not know; `patch` overwrites header fields of entry
// `index` in both its local and its central header.
inline constexpr const char* PYTHON_PREAMBLE = R"PY(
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

// Runs a tool in `directory`; a failure fails the test with its output.
inline void run_tool(const std::vector<std::string>& argv,
                     const std::filesystem::path& directory) {
  ProcessOptions options;
  options.working_directory = directory;
  ProcessResult result = run_process(argv, options);
  ASSERT_TRUE(result.exited && result.exit_status == 0)
      << argv[0] << " failed: " << result.out << result.err;
}

// Writes the archive `archive` with Python: the preamble, then `body`, which
// finds `args` in sys.argv[2:].
inline void python_zip(const std::filesystem::path& archive,
                       const std::string& body,
                       const std::filesystem::path& directory,
                       const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {
      "python3", "-c", std::string(PYTHON_PREAMBLE) + body, archive.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  run_tool(argv, directory);
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(DIGITS[byte >> 4]);
    hex.push_back(DIGITS[byte & 15]);
  }
  return hex;
}

// 7-Zip's command line program: "7zz" from Debian's 7zip, or "7z".
inline std::string seven_zip() {
  for (const char* name : {"7zz", "7z"}) {
    if (have_program(name)) return name;
  }
  return "";
}

inline Bytes file_bytes(const std::filesystem::path& path) {
  std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

inline std::optional<std::string> unpack_file(
    const std::filesystem::path& archive,
    const std::filesystem::path& destination) {
  Bytes bytes = file_bytes(archive);
  return unpack_artifacts(bytes, destination);
}

// Every path below `root`, relative and sorted, directories ending in "/".
inline std::vector<std::string> list_tree(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string path = it->path().lexically_relative(root).string();
    if (it->is_directory() && !it->is_symlink()) path += "/";
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Text lines with pseudo-random numbers and blocks of noise: compressible,
// yet every codec has real work to do.
inline std::string sample_data(std::size_t size, std::uint32_t seed) {
  std::string data;
  data.reserve(size + 64);
  std::uint32_t state = seed;
  auto next = [&state] {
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
  data.resize(size);
  return data;
}

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

}  // namespace brax::testing::artifacts
