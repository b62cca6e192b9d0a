/*
 * Computes SHA-256 digests with OpenSSL and returns them as hex text. Bytes in memory and keyed
 * text are digested in one call, while a file is fed through a context piece by piece; each path
 * ends in the same hex conversion. Failures come back as no value, and only the file form gives a
 * reason.
 */
#include "server/digest/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fatal.h"
#include "common/openssl_error.h"
#include "common/text.h"

namespace brax::server {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// `length` is what OpenSSL reported, not the buffer's size: SHA-256 fills 32 bytes, giving 64
// digits.
std::string digest_text(const unsigned char* digest, unsigned int length) {
  return hex_encode(ByteView(digest, length));
}

}  // namespace

std::optional<std::string> sha256_hex(ByteView bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1)
    return std::nullopt;
  return digest_text(digest, length);
}

// Reads from the descriptor's current position and leaves it at the end, so a caller that wants
// the file again must seek back.
std::optional<std::string> file_sha256_hex(int fd, std::string* reason) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    *reason = "SHA-256 failed: " + describe_openssl_error();
    return std::nullopt;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = describe_os_error(errno);
      return std::nullopt;
    }
    // Zero is the end of the file; a short read is not, so the loop goes on after one.
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer,
                         static_cast<std::size_t>(got)) != 1) {
      *reason = "SHA-256 failed: " + describe_openssl_error();
      return std::nullopt;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    *reason = "SHA-256 failed: " + describe_openssl_error();
    return std::nullopt;
  }
  return digest_text(digest, length);
}

std::optional<std::string> hmac_sha256_hex(std::string_view key,
                                           std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(),
           digest, &length) == nullptr)
    return std::nullopt;
  return digest_text(digest, length);
}

}  // namespace brax::server
