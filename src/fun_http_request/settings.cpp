#include "fun_http_request/settings.h"

#include <cstdlib>

#ifndef BRAX_DEFAULT_SERVER_HOST
#define BRAX_DEFAULT_SERVER_HOST "localhost"
#endif
#ifndef BRAX_DEFAULT_SERVER_PORT
#define BRAX_DEFAULT_SERVER_PORT "443"
#endif

namespace brax {
namespace {

constexpr int DEFAULT_IO_TIMEOUT_SECONDS = 300;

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

int io_timeout_seconds() {
  const char* value = std::getenv("BRAX_IO_TIMEOUT_SECONDS");
  if (value == nullptr || *value == '\0') return DEFAULT_IO_TIMEOUT_SECONDS;
  int seconds = 0;
  for (const char* at = value; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return DEFAULT_IO_TIMEOUT_SECONDS;
    seconds = seconds * 10 + (*at - '0');
    if (seconds > 86400) return DEFAULT_IO_TIMEOUT_SECONDS;
  }
  return seconds > 0 ? seconds : DEFAULT_IO_TIMEOUT_SECONDS;
}

}  // namespace brax
