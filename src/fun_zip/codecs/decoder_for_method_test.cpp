/*
 * Checks the choice of decoder and the decoders behind it on archives written by real tools. Each
 * case writes a sample file, has a tool pack it, confirms from the central directory that the
 * archive uses the expected method, unpacks it and compares the bytes. The same archive then
 * serves a second check, in which half of the compressed data must lead to an error. A separate
 * test covers entries that are refused before any decoding.
 */
#include "fun_zip/codecs/decoder_for_method.h"

#include <gtest/gtest.h>

#include <array>

#include "fun_zip/format/zip_format.h"
#include "fun_zip/format/zip_reader.h"
#include "fun_zip/unpacker.h"
#include "support/zip/zip_tools.h"

namespace brax {
namespace {

using namespace testing::artifacts;
using testing::TempDir;

// One archive of `data.bin` per method and tool. A command's "7z" stands for
// whichever 7-Zip program is installed; `python` bodies run after the
// preamble of unpack_test_support.h. A missing tool fails the case: the
// fixtures are part of the test.
struct MethodCase {
  const char* label;
  // Empty when `python` is set; otherwise its first word names the program to look for and run.
  std::vector<std::string> command;
  const char* python;
  // Length of data.bin, and also the seed its contents are made from.
  std::size_t size;
  // What the archive's central directory must report. It does not steer the tool, so it has to
  // agree with the command or Python body.
  std::uint16_t method;
  bool end_marker;
};

// The commands count on the names data.bin and out.zip, which the test uses in its temporary
// directory. The numbers 93 and 95 in the Python bodies must match the method constants of their
// cases, or the method check fails.
const MethodCase kMethodCases[] = {
    {"python stored",
     {},
     "z = zipfile.ZipFile(path, 'w')\n"
     "z.write('data.bin', compress_type=zipfile.ZIP_STORED)\nz.close()",
     300000,
     zip::kMethodStored,
     false},
    {"python deflated",
     {},
     "z = zipfile.ZipFile(path, 'w')\n"
     "z.write('data.bin', compress_type=zipfile.ZIP_DEFLATED)\nz.close()",
     300000,
     zip::kMethodDeflate,
     false},
    {"python bzip2",
     {},
     "z = zipfile.ZipFile(path, 'w')\n"
     "z.write('data.bin', compress_type=zipfile.ZIP_BZIP2)\nz.close()",
     300000,
     zip::kMethodBzip2,
     false},
    {"python lzma",
     {},
     "z = zipfile.ZipFile(path, 'w')\n"
     "z.write('data.bin', compress_type=zipfile.ZIP_LZMA)\nz.close()",
     300000,
     zip::kMethodLzma,
     true},
    {"zstd program",
     {},
     "z = zipfile.ZipFile(path, 'w')\n"
     "add_compressed(z, 'data.bin', open('data.bin', 'rb').read(), 93,"
     " ['zstd', '-q', '-c'])\nz.close()",
     300000,
     zip::kMethodZstd,
     false},
    {"xz program",
     {},
     "z = zipfile.ZipFile(path, 'w')\n"
     "add_compressed(z, 'data.bin', open('data.bin', 'rb').read(), 95,"
     " ['xz', '-c'])\nz.close()",
     300000,
     zip::kMethodXz,
     false},
    {"7z copy",
     {"7z", "a", "-tzip", "-mm=Copy", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodStored,
     false},
    {"7z deflate, several megabytes",
     {"7z", "a", "-tzip", "-mm=Deflate", "out.zip", "data.bin"},
     nullptr,
     6000000,
     zip::kMethodDeflate,
     false},
    {"7z bzip2",
     {"7z", "a", "-tzip", "-mm=BZip2", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodBzip2,
     false},
    {"7z lzma with end marker",
     {"7z", "a", "-tzip", "-mm=LZMA", "-meos=on", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodLzma,
     true},
    {"7z lzma without end marker",
     {"7z", "a", "-tzip", "-mm=LZMA", "-meos=off", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodLzma,
     false},
    {"7z deflate64",
     {"7z", "a", "-tzip", "-mm=Deflate64", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodDeflate64,
     false},
    {"7z ppmd",
     {"7z", "a", "-tzip", "-mm=PPMd", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodPpmd,
     false},
    {"zip deflate",
     {"zip", "-q", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodDeflate,
     false},
    {"zip with ZIP64 records",
     {"zip", "-q", "-fz", "out.zip", "data.bin"},
     nullptr,
     300000,
     zip::kMethodDeflate,
     false},
};

// Works on a copy, as the table is constant. It expects missing_program() to have found 7-Zip
// already; otherwise the command would start with an empty name.
std::vector<std::string> resolve(const MethodCase& c) {
  std::vector<std::string> command = c.command;
  if (!command.empty() && command[0] == "7z") command[0] = seven_zip();
  return command;
}

// The first program the case needs that is not installed, or "".
std::string missing_program(const MethodCase& c) {
  std::vector<std::string> needs = {c.python ? "python3" : c.command[0]};
  // These two cases run a Python body that calls the compressor as a separate program, so both
  // have to be installed.
  if (c.method == zip::kMethodZstd) needs.push_back("zstd");
  if (c.method == zip::kMethodXz) needs.push_back("xz");
  for (const std::string& program : needs) {
    // 7-Zip may be installed under another name, so seven_zip() answers for it instead of a lookup
    // of "7z".
    if (program == "7z" ? seven_zip().empty()
                        : !testing::have_program(program)) {
      return program;
    }
  }
  return "";
}

// Cut short, a decoder reports a failure rather than ending quietly or
// looping.
void expect_cut_data_fails(ByteView archive, const CentralEntry& entry) {
  std::string error;
  auto data = locate_entry_data(archive, entry, &error);
  ASSERT_TRUE(data) << error;
  // Only the data is halved; the declared size stays whole. A stored entry of 300000 bytes thus
  // yields 150000, and the next read returns an error instead of 0.
  auto decoder = make_entry_decoder(entry.method, entry.flags,
                                    data->first(data->size() / 2),
                                    entry.uncompressed_size, &error);
  ASSERT_TRUE(decoder) << error;
  std::array<std::uint8_t, 8192> buffer;
  std::optional<std::size_t> count;
  // Cleared so that text found after the loop can only come from a read.
  error.clear();
  // Stops on a failure or on a zero count. A zero count would be the quiet end that must not
  // happen, and the check of `count` below catches it.
  while ((count = decoder->read(buffer, &error)) && *count > 0) {
  }
  EXPECT_FALSE(count);
  EXPECT_FALSE(error.empty());
}

TEST(EntryDecoders, EveryMethodExtractsByteExactlyAndFailsWhenCut) {
  for (const MethodCase& c : kMethodCases) {
    SCOPED_TRACE(c.label);
    if (std::string program = missing_program(c); !program.empty()) {
      // Records the failure but goes on, so one missing tool does not hide the results of the
      // other cases.
      ADD_FAILURE() << program << " is not installed";
      continue;
    }
    TempDir dir;
    std::string data = sample_data(c.size, static_cast<std::uint32_t>(c.size));
    testing::write_file(dir / "data.bin", data);
    if (c.python) {
      python_zip(dir / "out.zip", c.python, dir.path());
    } else {
      run_tool(resolve(c), dir.path());
    }
    Bytes archive = file_bytes(dir / "out.zip");

    // The tool wrote what the case is about.
    auto entries = read_central_directory(archive);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Without this check a tool that fell back to another method would still pass, and the
    // intended decoder would go untested.
    EXPECT_EQ((*entries)[0].method, c.method);
    EXPECT_EQ(((*entries)[0].flags & zip::kFlagLzmaEndMarker) != 0,
              c.end_marker);

    std::string error;
    EXPECT_TRUE(unpack_artifacts(archive, dir / "target", &error)) << error;
    // Comparing inside EXPECT_TRUE keeps the file's contents, up to 6000000 bytes, out of the
    // failure message.
    EXPECT_TRUE(testing::read_file(dir / "target/data.bin") == data);
    expect_cut_data_fails(archive, (*entries)[0]);
  }
}

TEST(EntryDecoders, RefusesEncryptedAndUnknownMethods) {
  struct Case {
    std::uint16_t method;
    std::uint16_t flags;
    const char* error;
  };
  // The first case has a supported method, so only the flag can cause its refusal; the second has
  // no flag, so only the method can. Empty data is enough because these refusals never look at it.
  const Case kCases[] = {
      {zip::kMethodDeflate, zip::kFlagEncrypted, "encrypted entry"},
      {zip::kMethodAes, 0, "encrypted entry"},
      {7, 0, "unsupported compression method 7"},
      {1, 0, "unsupported compression method 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_EQ(make_entry_decoder(c.method, c.flags, {}, 0, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace brax
