// The server's unpacking of an uploaded project on untrusted archives, each
// into a fresh directory <tmp>/a/project under small limits. It must never
// stop the process, never write beside or above its destination, never
// leave a symbolic link, and never write anything when it answers kTooLarge.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fatal_fuzz.h"
#include "fun_zip/unpacker.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;

namespace {

fs::path make_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/brax-fuzz-project-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory))
    names.push_back(item.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const brax::ByteView archive(data, size);
  const fs::path root = make_temp_root();
  fs::create_directory(root / "a");
  const fs::path destination = root / "a" / "project";
  brax::ProjectLimits limits;
  limits.max_unpacked = 8 << 20;
  limits.max_entries = 256;
  brax::ProjectUnpack end = brax::ProjectUnpack::kUnreadable;
  std::string error;
  try {
    end = brax::unpack_project(archive, destination, limits, &error);
  } catch (const brax_fuzz::FatalStop& stop) {
    std::fprintf(stderr, "unexpected fatal stop: %s\n", stop.report.c_str());
    std::abort();
  }
  FUZZ_CHECK(names_in(root) == std::vector<std::string>{"a"});
  const std::vector<std::string> beside = names_in(root / "a");
  FUZZ_CHECK(beside.empty() || beside == std::vector<std::string>{"project"});
  if (end != brax::ProjectUnpack::kDone) FUZZ_CHECK(!error.empty());
  if (end == brax::ProjectUnpack::kTooLarge)
    FUZZ_CHECK(!fs::exists(destination) || fs::is_empty(destination));
  if (fs::exists(destination)) {
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
      const fs::file_status status = item.symlink_status();
      FUZZ_CHECK(fs::is_directory(status) || fs::is_regular_file(status));
    }
  }
  fs::remove_all(root);
  return 0;
}
