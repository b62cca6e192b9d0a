// The manifest reader on untrusted Cargo.toml text: written to a file in a
// private working directory and read the way the client reads it, and parsed
// directly to check the fault's position. Text that is not UTF-8 is left out:
// the client stops on it by design before any parsing.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/manifest.h"
#include "client/toml_reader.h"
#include "common/text.h"
#include "fatal_fuzz.h"
#include "fuzz_check.h"

namespace {

std::string working_directory;
int original_directory = -1;

void remove_working_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(working_directory, ignored);
}

void write_manifest(std::string_view text) {
  int fd = open("Cargo.toml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text.data(), text.size()) ==
             static_cast<ssize_t>(text.size()));
  FUZZ_CHECK(close(fd) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  working_directory =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/brax-fuzz-manifest-XXXXXX";
  FUZZ_CHECK(mkdtemp(working_directory.data()) != nullptr);
  original_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(original_directory >= 0);
  std::atexit(remove_working_directory);
  // The parse reports go to standard output; libFuzzer writes to stderr.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(null >= 0 && dup2(null, STDOUT_FILENO) == STDOUT_FILENO);
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!brax::is_valid_utf8(text)) return 0;
  // The reader takes documents without the byte-order mark.
  std::string_view document = text;
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  try {
    const brax::TomlManifest manifest = brax::parse_manifest_document(document);
    if (manifest.fault) {
      const brax::TomlFault& fault = *manifest.fault;
      FUZZ_CHECK(!manifest.package_name);
      FUZZ_CHECK(!fault.description.empty());
      FUZZ_CHECK(fault.width >= 1);
      if (fault.line > 0) FUZZ_CHECK(fault.column >= 1);
    } else if (manifest.package_name) {
      FUZZ_CHECK(brax::is_valid_utf8(*manifest.package_name));
    }

    // Only around the read: libFuzzer's own paths may be relative.
    FUZZ_CHECK(chdir(working_directory.c_str()) == 0);
    write_manifest(text);
    const std::optional<std::string> name = brax::read_package_name();
    FUZZ_CHECK(fchdir(original_directory) == 0);
    if (name) FUZZ_CHECK(brax::is_valid_utf8(*name));
  } catch (const brax_fuzz::FatalStop& stop) {
    std::fprintf(stderr, "unexpected fatal stop: %s\n", stop.report.c_str());
    std::abort();
  }
  return 0;
}
