#include "fun_http_request/settings.h"

#include <cstdint>
#include <cstdlib>

#include "common/settings.h"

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
  return static_cast<int>(
      count_setting("BRAX_IO_TIMEOUT_SECONDS", kMaxIoTimeoutSeconds)
          .value_or(kDefaultIoTimeoutSeconds));
}

std::size_t max_reply_bytes() {
  return static_cast<std::size_t>(
      byte_size_setting("BRAX_MAX_REPLY_BYTES", kMaxReplyBytesSetting)
          .value_or(kDefaultMaxReplyBytes));
}

}  // namespace brax
