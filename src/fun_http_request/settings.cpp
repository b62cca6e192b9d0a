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

constexpr int DEFAULT_IO_TIMEOUT_SECONDS = 300;
// Half the address space of a 32-bit process would not hold a larger body
// beside its decoded form.
constexpr std::size_t DEFAULT_MAX_REPLY_BYTES =
    sizeof(void*) >= 8 ? std::size_t{1} << 30 : std::size_t{512} << 20;
// Keeps the limit plus one (the byte that proves a body too long) in range.
constexpr std::size_t MAX_REPLY_BYTES_SETTING = SIZE_MAX / 2;
// Longer settings (beyond a day) are taken for mistakes.
constexpr int MAX_IO_TIMEOUT_SECONDS = 24 * 60 * 60;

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
  if (value == nullptr || *value == '\0') return DEFAULT_IO_TIMEOUT_SECONDS;
  const std::optional<std::uint64_t> seconds =
      parse_decimal(value, MAX_IO_TIMEOUT_SECONDS);
  if (!seconds || *seconds == 0) return DEFAULT_IO_TIMEOUT_SECONDS;
  return static_cast<int>(*seconds);
}

std::size_t max_reply_bytes() {
  const char* value = std::getenv("BRAX_MAX_REPLY_BYTES");
  if (value == nullptr || *value == '\0') return DEFAULT_MAX_REPLY_BYTES;
  const std::optional<std::uint64_t> bytes =
      parse_decimal(value, MAX_REPLY_BYTES_SETTING);
  if (!bytes || *bytes == 0) return DEFAULT_MAX_REPLY_BYTES;
  return static_cast<std::size_t>(*bytes);
}

}  // namespace brax
