#include "fun_http_request/http_request.h"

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

}  // namespace

HttpResponse http_request(std::string_view path, const HeaderMap& headers,
                          std::string body) {
  TlsStream stream = connect_to_server();
  // Head and body go out as two writes, so as two TLS records.
  stream.write_all(as_bytes(request_head(path, headers, body.size())),
                   "Failed to send request");
  stream.write_all(as_bytes(body), "Failed to send content");
  ReplyLimits limits;
  limits.max_body_bytes = max_reply_bytes();
  return read_reply(stream, limits);
}

}  // namespace brax
