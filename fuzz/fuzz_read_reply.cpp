// The HTTP reply reader fed from memory in pieces of varying size, in two
// ways chosen by the first input byte:
// - raw: the rest of the input is the reply as it arrives from the server;
//   a fatal stop is an accepted way to reject it, anything else must give a
//   well-formed HttpResponse;
// - framed: the rest of the input is a body, sent chunked, with a
//   Content-Length or up to the end of the stream; it must come back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/text.h"
#include "fatal_fuzz.h"
#include "fun_http_request/byte_source.h"
#include "fun_http_request/reply_reader.h"
#include "fuzz_check.h"

namespace {

// Hands out at most `piece` bytes per read, like a socket.
class MemorySource : public brax::ByteSource {
 public:
  MemorySource(brax::ByteView bytes, std::size_t piece)
      : rest_(bytes), piece_(piece) {}

  std::size_t read(std::span<std::uint8_t> into) override {
    FUZZ_CHECK(!into.empty());
    // A TLS stream fails when read again after its end.
    FUZZ_CHECK(!ended_);
    std::size_t count = std::min({rest_.size(), into.size(), piece_});
    if (count == 0) ended_ = true;
    std::memcpy(into.data(), rest_.data(), count);
    rest_ = rest_.subspan(count);
    return count;
  }

 private:
  brax::ByteView rest_;
  std::size_t piece_;
  bool ended_ = false;
};

constexpr std::size_t kPieces[] = {1, 2, 3, 7, 100, 4096, 8192, SIZE_MAX};
constexpr std::size_t kChunks[] = {1, 2, 15, 16, 8192, 20000};

// A body limit near the input sizes: a declared length within it is reserved
// at once, and so is room for a chunked body up to it; reserving the default
// limit for every input would only slow the search.
brax::ReplyLimits fuzz_limits() {
  brax::ReplyLimits limits;
  limits.max_body_bytes = 1 << 20;
  return limits;
}

brax::HttpResponse read_from(std::string_view reply, std::size_t piece) {
  MemorySource source(brax::as_bytes(reply), piece);
  return brax::read_reply(source, fuzz_limits());
}

void check_raw(brax::ByteView input, std::size_t piece) {
  brax::HttpResponse reply;
  try {
    MemorySource source(input, piece);
    reply = brax::read_reply(source, fuzz_limits());
  } catch (const brax_fuzz::FatalStop&) {
    return;
  }
  FUZZ_CHECK(!reply.status_code.empty());
  FUZZ_CHECK(brax::is_valid_utf8(reply.status_code));
  FUZZ_CHECK(brax::trim_white_space(reply.status_code) == reply.status_code);
  for (const auto& [name, value] : reply.headers) {
    FUZZ_CHECK(brax::is_valid_utf8(name) && brax::is_valid_utf8(value));
    FUZZ_CHECK(brax::trim_white_space(name) == name);
    FUZZ_CHECK(brax::trim_white_space(value) == value);
  }
  FUZZ_CHECK(reply.body.size() <= input.size());
}

void check_framed(brax::ByteView body, std::uint8_t control,
                  std::size_t piece) {
  const std::string_view payload = brax::as_text(body);
  std::string reply;
  const unsigned framing = control >> 5;
  switch (framing) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
      reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n";
      const std::size_t chunk = kChunks[framing];
      for (std::size_t at = 0; at < payload.size(); at += chunk) {
        std::string_view part = payload.substr(at, chunk);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx;ext=1\r\n",
                      part.size());
        reply += size_line;
        reply += part;
        reply += "\r\n";
      }
      reply += "0\r\nTrailer: x\r\n\r\n";
      break;
    }
    case 6:
      reply = "HTTP/1.1 201 Created\r\ncontent-length: " +
              std::to_string(payload.size()) + "\r\n\r\n";
      reply += payload;
      reply += "bytes after the body";
      break;
    default:
      reply = "HTTP/1.0 200 OK\nServer: test\n\n";
      reply += payload;
      break;
  }
  try {
    brax::HttpResponse response = read_from(reply, piece);
    FUZZ_CHECK(response.status_code == "200" || response.status_code == "201");
    FUZZ_CHECK(brax::as_text(response.body) == payload);
  } catch (const brax_fuzz::FatalStop& stop) {
    std::fprintf(stderr, "unexpected fatal stop: %s\n", stop.report.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const brax::ByteView rest(data + 1, size - 1);
  const std::size_t piece = kPieces[control & 7];
  // Most inputs go to the raw reader, where the interesting faults are.
  if ((control & 0x18) != 0x18) {
    check_raw(rest, piece);
  } else {
    check_framed(rest, control, piece);
  }
  return 0;
}
