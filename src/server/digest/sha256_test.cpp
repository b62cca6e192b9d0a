#include "server/digest/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "common/file_descriptor.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

// Known answers: FIPS 180-2's "abc" and the empty input; RFC 4231's test
// case 2 for the keyed form.
TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(as_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sha256, OfAFileEqualsOfItsBytes) {
  testing::TempDir directory;
  // Larger than one read, so the digest spans several updates.
  const std::string contents(200 * 1024 + 7, 'x');
  testing::write_file(directory / "file", contents);
  const FileDescriptor file(
      ::open((directory / "file").c_str(), O_RDONLY | O_CLOEXEC));
  std::string reason;
  EXPECT_EQ(file_sha256_hex(file.get(), &reason),
            sha256_hex(as_bytes(contents)));

  const FileDescriptor unreadable(
      ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(file_sha256_hex(unreadable.get(), &reason), std::nullopt);
  EXPECT_NE(reason.find("os error 21"), std::string::npos) << reason;
}

}  // namespace
}  // namespace brax::server
