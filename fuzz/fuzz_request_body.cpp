// The server's request reader on untrusted bytes: Beast's request parser with
// the server's own body type (http/limited_body.h), fed in slices the way a
// connection feeds it, the route's limit set once the header block is read.
// The body kept never exceeds the limit, a body within it is kept whole, and
// the read fails only past twice the limit.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "server/http/limited_body.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the route's limit and the slice length.
  const std::uint64_t limit = std::uint64_t{1} << (data[0] % 16);
  const std::size_t slice = 1 + data[1] % 64;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  http::request_parser<brax::server::LimitedBody> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(UINT64_MAX);  // the body type enforces the route's
  std::string pending;
  boost::beast::error_code error;
  bool limit_set = false;
  for (std::size_t at = 0; at < input.size() && !parser.is_done() && !error;) {
    const std::size_t length = std::min(slice, input.size() - at);
    pending.append(input, at, length);
    at += length;
    for (;;) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), error);
      pending.erase(0, used);
      if (error == http::error::need_more) {
        error = {};
        break;
      }
      if (error) break;
      // Not eager: the parser stops once the header block is whole.
      if (parser.is_header_done() && !limit_set) {
        parser.get().body().limit = limit;
        limit_set = true;
      }
      if (parser.is_done() || used == 0) break;
    }
  }
  if (!limit_set) return 0;
  const auto& body = parser.get().body();
  FUZZ_CHECK(body.text.size() <= body.limit);
  if (!body.over_limit()) FUZZ_CHECK(body.text.size() == body.received);
  if (error == http::error::body_limit)
    FUZZ_CHECK(body.received > 2 * body.limit);
  else
    FUZZ_CHECK(body.received <= 2 * body.limit);
  return 0;
}
