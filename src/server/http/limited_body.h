// The body reader of the server's requests: a Beast body type that keeps a
// request body up to a limit set once the route is known, counts what comes
// past it and gives up at twice the limit. Internal to http/.
#pragma once

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brax::server {

// A body's string starts this large at most and then doubles, never past the
// declared length or the limit: a client that declares a large body and sends
// little costs only what it sent, and one that sends a body of unknown length
// up to the limit (a power of two by default) costs the limit once, not the
// next doubling past it. A power of two for that reason.
inline constexpr std::size_t kFirstBodyReserve = 64 * 1024;

// A request body kept up to `limit` bytes. Past the limit the bytes are
// counted and dropped, so the request can still be answered with 413 on an
// orderly connection; past twice the limit the read fails with
// http::error::body_limit (the client is not listening, and draining it
// further would only cost time).
struct LimitedBody {
  struct value_type {
    std::string text;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool over_limit() const { return received > limit; }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
        : body_(body) {}

    // Runs while the header block is parsed, before the route (and so the
    // limit) is known; the limit is applied as bytes arrive.
    void init(const boost::optional<std::uint64_t>& length,
              boost::beast::error_code& ec) {
      ec = {};
      if (length)
        declared_ = static_cast<std::size_t>(
            std::min<std::uint64_t>(*length, SIZE_MAX));
      body_.text.reserve(length ? std::min(declared_, kFirstBodyReserve)
                                : kFirstBodyReserve);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers,
                    boost::beast::error_code& ec) {
      ec = {};
      const std::size_t size = boost::asio::buffer_size(buffers);
      body_.received += size;
      if (body_.received > 2 * body_.limit) {
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      if (body_.over_limit()) {
        std::string().swap(body_.text);
        return size;
      }
      const std::size_t needed = body_.text.size() + size;
      if (needed > body_.text.capacity()) {
        std::uint64_t ceiling = body_.limit;
        if (declared_ != 0)
          ceiling = std::min<std::uint64_t>(ceiling, declared_);
        const std::size_t grown =
            std::min<std::uint64_t>(std::max(needed, body_.text.capacity() * 2),
                                    std::max<std::uint64_t>(needed, ceiling));
        body_.text.reserve(grown);
      }
      for (const auto buffer : boost::beast::buffers_range_ref(buffers))
        body_.text.append(static_cast<const char*>(buffer.data()),
                          buffer.size());
      return size;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t declared_ = 0;
  };
};

}  // namespace brax::server
