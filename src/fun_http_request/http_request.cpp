#include "fun_http_request/http_request.h"

#include <algorithm>

#include "fun_http_request/reply_reader.h"
#include "fun_http_request/settings.h"
#include "fun_http_request/tls_connection.h"

namespace brax {
namespace {

std::string request_head(std::string_view path, const HeaderMap& headers,
                         std::size_t body_length) {
  std::string head = "POST ";
  head += path;
  head += " HTTP/1.1\r\nHost: ";
  head += server_host();
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(body_length);
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

// The request body goes out in slices between progress reports. A slice is
// a whole number of full TLS records (16 KiB), so the records on the wire
// are the same as for one write.
constexpr std::size_t kProgressSlice = 64 * 1024;

void send_body(TlsStream& stream, ByteView body, TransferProgress* progress) {
  constexpr std::string_view kFailure = "Failed to send content";
  if (progress == nullptr) return stream.write_all(body, kFailure);
  for (std::size_t sent = 0; sent < body.size();) {
    std::size_t slice = std::min(kProgressSlice, body.size() - sent);
    stream.write_all(body.subspan(sent, slice), kFailure);
    sent += slice;
    progress->advanced(sent, body.size());
  }
  progress->finished();
}

}  // namespace

HttpResponse http_request(std::string_view path, const HeaderMap& headers,
                          std::string body, BodyProgress progress) {
  TlsStream stream = connect_to_server();
  // Head and body go out as two writes, so as two TLS records.
  stream.write_all(as_bytes(request_head(path, headers, body.size())),
                   "Failed to send request");
  send_body(stream, as_bytes(body), progress.request);
  // Sent: the project's text need not stay beside the reply.
  std::string().swap(body);
  ReplyLimits limits;
  limits.max_body_bytes = max_reply_bytes();
  return read_reply(stream, limits, progress.reply);
}

}  // namespace brax
