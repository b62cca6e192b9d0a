#include "fun_http_request/settings.h"

#include <cstdint>
#include <cstdlib>

#include "common/text.h"

#ifndef BRAX_DEFAULT_SERVER_HOST
#define BRAX_DEFAULT_SERVER_HOST "localhost"
#endif
#ifndef BRAX_DEFAULT_SERVER_PORT
#define BRAX_DEFAULT_SERVER_PORT "443"
#endif

namespace brax {
namespace {

constexpr int kDefaultIoTimeoutSeconds = 300;
// Half the address space of a 32-bit process would not hold a larger body
// beside its decoded form.
constexpr std::size_t kDefaultMaxReplyBytes =
    sizeof(void*) >= 8 ? std::size_t{1} << 30 : std::size_t{512} << 20;
// Keeps the limit plus one (the byte that proves a body too long) in range.
constexpr std::size_t kMaxReplyBytesSetting = SIZE_MAX / 2;
// Longer settings (beyond a day) are taken for mistakes.
constexpr int kMaxIoTimeoutSeconds = 24 * 60 * 60;

std::string setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

}  // namespace

std::string server_host() {
  return setting("BRAX_SERVER_HOST", BRAX_DEFAULT_SERVER_HOST);
}

std::string server_port() {
  return setting("BRAX_SERVER_PORT", BRAX_DEFAULT_SERVER_PORT);
}

std::optional<ClientCertificateFiles> client_certificate_files() {
  ClientCertificateFiles files = {setting("BRAX_CLIENT_CERT", ""),
                                  setting("BRAX_CLIENT_KEY", "")};
  if (files.certificate.empty() || files.key.empty()) return std::nullopt;
  return files;
}

int io_timeout_seconds() {
  const char* value = std::getenv("BRAX_IO_TIMEOUT_SECONDS");
  if (value == nullptr || *value == '\0') return kDefaultIoTimeoutSeconds;
  const std::optional<std::uint64_t> seconds =
      parse_decimal(value, kMaxIoTimeoutSeconds);
  if (!seconds || *seconds == 0) return kDefaultIoTimeoutSeconds;
  return static_cast<int>(*seconds);
}

std::size_t max_reply_bytes() {
  const char* value = std::getenv("BRAX_MAX_REPLY_BYTES");
  if (value == nullptr || *value == '\0') return kDefaultMaxReplyBytes;
  const std::optional<std::uint64_t> bytes =
      parse_decimal(value, kMaxReplyBytesSetting);
  if (!bytes || *bytes == 0) return kDefaultMaxReplyBytes;
  return static_cast<std::size_t>(*bytes);
}

}  // namespace brax
