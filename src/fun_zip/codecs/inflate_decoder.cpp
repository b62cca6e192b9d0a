/*
 * Streams raw Deflate data out of zlib piece by piece. The factory hands out a decoder only after
 * start() has set up the zlib stream; each read() then points zlib at the caller's buffer and
 * feeds it input until some output appears, the stream ends or an error is found.
 */
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "fun_zip/codecs/codec_decoders.h"

namespace brax {
namespace {

class InflateDecoder : public EntryDecoder {
 public:
  explicit InflateDecoder(ByteView input) : input_(input) {}
  ~InflateDecoder() override {
    // inflateEnd() is due only after a successful inflateInit2(), which started_ records.
    if (started_) inflateEnd(&stream_);
  }
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  bool start(std::string* error) {
    // Negative window bits: raw Deflate, without zlib's header and trailer.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
      *error = stream_.msg ? stream_.msg : "cannot start inflating";
      return false;
    }
    started_ = true;
    return true;
  }

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    if (ended_) return 0;
    uInt room = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    stream_.next_out = out.data();
    stream_.avail_out = room;
    // inflate() can consume input, such as a block header, without producing output. Returning 0
    // then would tell the caller the data had ended, so the loop runs on until a byte is written.
    while (stream_.avail_out == room) {
      // avail_in is 32 bits wide: a larger entry is fed in slices.
      if (stream_.avail_in == 0 && !input_.empty()) {
        std::size_t slice = std::min<std::size_t>(input_.size(), UINT_MAX);
        stream_.next_in = const_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(slice);
        input_ = input_.subspan(slice);
      }
      int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        // Bytes written by this last call are still returned; the next read() reports the end with
        // 0.
        ended_ = true;
        break;
      }
      if (result == Z_BUF_ERROR && stream_.avail_in == 0 && input_.empty()) {
        *error = "compressed data ends early";
        return std::nullopt;
      }
      if (result != Z_OK && result != Z_BUF_ERROR) {
        *error = stream_.msg ? stream_.msg : "invalid Deflate data";
        return std::nullopt;
      }
    }
    return room - stream_.avail_out;
  }

 private:
  ByteView input_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<EntryDecoder> make_inflate_decoder(ByteView compressed,
                                                   std::string* error) {
  auto decoder = std::make_unique<InflateDecoder>(compressed);
  if (!decoder->start(error)) return nullptr;
  return decoder;
}

}  // namespace brax
