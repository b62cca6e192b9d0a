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
#include "fuzz_scratch.h"

namespace fs = std::filesystem;
using brax_fuzz::names_in;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const brax::ByteView archive(data, size);
  const fs::path root = brax_fuzz::make_temp_root("project");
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
  brax_fuzz::check_no_links(destination);
  fs::remove_all(root);
  return 0;
}
