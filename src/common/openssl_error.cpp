/*
 * Turns this thread's OpenSSL error queue into text; describing it empties the queue, oldest entry
 * first, while the pending check only peeks.
 */
#include "common/openssl_error.h"

#include <openssl/err.h>

namespace brax {

std::string describe_openssl_error() {
  std::string text;
  char line[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? "no OpenSSL error recorded" : text;
}

bool openssl_error_pending() { return ERR_peek_error() != 0; }

}  // namespace brax
