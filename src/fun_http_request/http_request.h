// One HTTP/1.1 POST to the build server over a fresh verified TLS connection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"
#include "common/transfer_progress.h"

namespace brax {

struct HttpResponse {
  std::string status_code;  // second word of the status line, or "500"
  std::unordered_map<std::string, std::string> headers;  // names as received
  Bytes body;
};

using HeaderMap = std::map<std::string, std::string>;

// Who is told how the bodies of one exchange move; either may be null.
struct BodyProgress {
  TransferProgress* request = nullptr;  // while the request body is written
  TransferProgress* reply = nullptr;    // while the reply body is read
};

// Sends "POST <path>" with the given headers and body ("Connection: close")
// to the build server and reads the whole reply, reporting the bodies'
// progress to `progress`. Every failure (connect, TLS, send, read, time-out)
// stops the process.
HttpResponse http_request(std::string_view path, const HeaderMap& headers,
                          std::string body, BodyProgress progress = {});

}  // namespace brax
