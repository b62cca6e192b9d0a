// For the unpacker's tests: archives made by real tools (7-Zip, Info-ZIP zip,
// Python's zipfile with the zstd and xz programs), unpacked into temp dirs and
// compared as whole trees.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::testing::artifacts {

// Runs a tool in `directory`; a failure fails the test with its output.
void run_tool(const std::vector<std::string>& argv,
              const std::filesystem::path& directory);

// Writes the archive `archive` with Python: a preamble of helpers, then
// `body`, which finds `args` in sys.argv[2:]. The preamble gives `path` (the
// archive to write); `info(...)`, an entry with exact name bytes, flags,
// extra field and attributes; `add_compressed(...)`, which stores data
// compressed by an outside program under a method zipfile does not know; and
// `patch(index, ...)`, which overwrites header fields of entry `index` in both
// its local and its central header.
void python_zip(const std::filesystem::path& archive, const std::string& body,
                const std::filesystem::path& directory,
                const std::vector<std::string>& args = {});

std::string to_hex(std::string_view bytes);

// 7-Zip's command line program: "7zz" from Debian's 7zip, or "7z"; "" when
// neither is installed.
std::string seven_zip();

Bytes file_bytes(const std::filesystem::path& path);

// unpack_artifacts on the archive file at `archive`: nothing when it
// unpacked, else its error.
std::optional<std::string> unpack_file(
    const std::filesystem::path& archive,
    const std::filesystem::path& destination);

// Every path below `root`, relative and sorted, directories ending in "/".
std::vector<std::string> list_tree(const std::filesystem::path& root);

// The permission bits of `path`, 0 when it cannot be examined.
unsigned file_mode(const std::filesystem::path& path);

// Text lines with pseudo-random numbers and blocks of noise: compressible,
// yet every codec has real work to do.
std::string sample_data(std::size_t size, std::uint32_t seed);

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

}  // namespace brax::testing::artifacts
