// A reply body walked piece by piece: text, shared buffers and files sent as
// Base64 come out as the one text they make together, in pieces no larger
// than a file piece's text, and a file shorter than declared fails the walk.
#include "server/http/reply_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "fun_base64/base64.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

using brax::testing::TempDir;
using brax::testing::write_file;

std::shared_ptr<const FileDescriptor> open_file(
    const std::filesystem::path& path) {
  auto file = std::make_shared<FileDescriptor>(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(file->get(), 0) << path;
  return file;
}

// Bytes no two pieces repeat at the same offsets.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

TEST(ReplyBodyTest, PiecesJoinToTheWholeText) {
  struct Case {
    const char* name;
    std::size_t file_size;
  };
  const Case kCases[] = {
      {"empty file", 0},
      {"one byte", 1},
      {"two bytes", 2},
      {"one group", 3},
      {"one piece exactly", kFilePieceBytes},
      {"one byte past a piece", kFilePieceBytes + 1},
      {"three pieces and a partial group", 3 * kFilePieceBytes + 2},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(c.file_size);
    write_file(dir / "archive", content);
    ReplyBody body("{\"zip\":\"");
    body.append(std::make_shared<const std::string>("shared"));
    body.append("");
    body.append_base64_of(open_file(dir / "archive"), content.size());
    body.append("\"}");
    const std::string expected =
        "{\"zip\":\"shared" + base64_encode(as_bytes(content)) + "\"}";

    ReplyPieces pieces(body);
    std::string joined;
    std::string error;
    std::size_t count = 0;
    for (std::optional<std::string_view> piece = pieces.next(&error);
         piece && !piece->empty(); piece = pieces.next(&error)) {
      EXPECT_LE(piece->size(), kFilePieceBytes / 3 * 4);
      joined += *piece;
      ++count;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_EQ(body.text(), expected);
    // The empty text part is skipped; the file comes in whole pieces.
    EXPECT_EQ(count, 3 + (c.file_size + kFilePieceBytes - 1) / kFilePieceBytes);
  }
}

TEST(ReplyBodyTest, AFileShorterThanDeclaredFailsTheWalk) {
  TempDir dir;
  write_file(dir / "archive", pattern(kFilePieceBytes + 10));
  ReplyBody body("head");
  body.append_base64_of(open_file(dir / "archive"), 2 * kFilePieceBytes);
  ReplyPieces pieces(body);
  std::string error;
  EXPECT_EQ(pieces.next(&error), "head");
  ASSERT_TRUE(pieces.next(&error).has_value());  // the first whole piece
  EXPECT_FALSE(pieces.next(&error).has_value());
  EXPECT_NE(error.find("ended before its length"), std::string::npos) << error;
}

}  // namespace
}  // namespace brax::server
