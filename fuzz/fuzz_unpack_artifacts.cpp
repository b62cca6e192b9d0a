// The artifact unpacker on untrusted archives, each into a fresh directory
// <tmp>/a/target. It must never stop the process, never write beside or above
// its destination, never leave a symbolic link or a half-written temporary
// file behind, and on success every accepted file must hold exactly the size
// and CRC-32 its entry declares.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fatal_fuzz.h"
#include "fun_zip/accepted_name.h"
#include "fun_zip/format/zip_reader.h"
#include "fun_zip/unpacker.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"

namespace fs = std::filesystem;
using brax_fuzz::names_in;

namespace {

// Archives may declare at most this much output in all, so that a bomb cannot
// fill the disk; the decoders refuse to write more than an entry declares.
constexpr std::uint64_t kMaxDeclaredTotal = 8 << 20;
constexpr std::size_t kMaxEntries = 256;

// The path an accepted name lands on, with "", "." and ".." resolved.
std::string normal_path(std::string_view name) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") {
      FUZZ_CHECK(!parts.empty());
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  std::string path;
  for (std::string_view part : parts) path.append("/").append(part);
  return path;
}

void check_file(const fs::path& path, const brax::CentralEntry& entry) {
  std::ifstream file(path, std::ios::binary);
  FUZZ_CHECK(file.good());
  const std::string content((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  FUZZ_CHECK(content.size() == entry.uncompressed_size);
  const auto* bytes = reinterpret_cast<const Bytef*>(content.data());
  FUZZ_CHECK(crc32_z(crc32_z(0, nullptr, 0), bytes, content.size()) ==
             entry.crc32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const brax::ByteView archive(data, size);
  const auto entries = brax::read_central_directory(archive);
  bool temp_like_name = false;
  if (entries) {
    if (entries->size() > kMaxEntries) return 0;
    std::uint64_t declared = 0;
    for (const brax::CentralEntry& entry : *entries) {
      if (entry.uncompressed_size > kMaxDeclaredTotal - declared) return 0;
      declared += entry.uncompressed_size;
      temp_like_name |= entry.name.find(".brax-") != std::string::npos;
    }
  }

  const fs::path root = brax_fuzz::make_temp_root("unpack");
  fs::create_directory(root / "a");
  const fs::path destination = root / "a" / "target";
  std::optional<std::string> failure;
  try {
    std::string error;
    if (!brax::unpack_artifacts(archive, destination, &error)) failure = error;
  } catch (const brax_fuzz::FatalStop& stop) {
    std::fprintf(stderr, "unexpected fatal stop: %s\n", stop.report.c_str());
    std::abort();
  }

  if (failure && std::getenv("BRAX_FUZZ_VERBOSE") != nullptr)
    std::fprintf(stderr, "unpack failure: %s\n", failure->c_str());
  FUZZ_CHECK(names_in(root) == std::vector<std::string>{"a"});
  const std::vector<std::string> beside = names_in(root / "a");
  FUZZ_CHECK(beside.empty() || beside == std::vector<std::string>{"target"});
  // An archive whose end records declare too many entries is refused on
  // that count, before its central directory is read at all.
  if (!entries)
    FUZZ_CHECK(failure == "not a ZIP archive" ||
               (failure && failure->starts_with(
                               "the archive holds more than the limit of")));
  brax_fuzz::check_no_links(destination);
  if (fs::exists(destination) && !temp_like_name)
    for (const auto& item : fs::recursive_directory_iterator(destination))
      FUZZ_CHECK(item.path().filename().string().find(".brax-") ==
                 std::string::npos);

  if (!failure && entries) {
    // Later entries replace earlier ones of the same path.
    std::map<std::string, const brax::CentralEntry*> files;
    for (const brax::CentralEntry& entry : *entries) {
      if (!brax::is_accepted_name(entry.name)) continue;
      if (brax::is_directory_name(entry.name)) continue;
      files[normal_path(entry.name)] = &entry;
    }
    for (const auto& [path, entry] : files)
      check_file(destination.string() + path, *entry);
  }
  fs::remove_all(root);
  return 0;
}
