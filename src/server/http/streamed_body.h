// The body writer of the server's replies: a Beast body type over ReplyBody
// that hands the serializer one piece at a time, asking for the next only
// once the socket took the last, so a reply is written with the socket's
// backpressure and never copied whole. Internal to http/.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "server/http/reply_body.h"

namespace brax::server {

struct StreamedBody {
  using value_type = ReplyBody;

  // For Content-Length: every reply's length is known before it goes.
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&,
           const value_type& body)
        : pieces_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    // A file that cannot be read fails the write (the connection closes, the
    // client sees a cut-off reply); why is kept for the log line.
    boost::optional<std::pair<const_buffers_type, bool>> get(
        boost::beast::error_code& ec) {
      ec = {};
      const std::optional<std::string_view> piece = pieces_.next(&failure_);
      if (!piece) {
        ec = make_error_code(boost::system::errc::io_error);
        return boost::none;
      }
      if (piece->empty()) return boost::none;
      return std::make_pair(const_buffers_type(piece->data(), piece->size()),
                            true);
    }

   private:
    ReplyPieces pieces_;
    std::string failure_;
  };
};

}  // namespace brax::server
