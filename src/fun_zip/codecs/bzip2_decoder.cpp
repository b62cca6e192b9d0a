/*
 * Decodes bzip2 data from memory in pieces as large as the caller's buffer. The factory starts the
 * library and hands out a decoder only if that worked; each read then feeds input and decompresses
 * until some output appears, the data ends or an error occurs. At the end of a stream, the decoder
 * looks for another one and restarts the library in place, so the caller sees one continuous
 * output.
 */
#include <bzlib.h>

#include <algorithm>
#include <climits>

#include "fun_zip/codecs/codec_decoders.h"

namespace brax {
namespace {

std::string describe_bzip2_error(int result) {
  switch (result) {
    case BZ_DATA_ERROR:
      return "bzip2 data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "not bzip2 data";
    case BZ_MEM_ERROR:
      return "bzip2 is out of memory";
    default:
      return "bzip2 error " + std::to_string(result);
  }
}

class Bzip2Decoder : public EntryDecoder {
 public:
  explicit Bzip2Decoder(ByteView input) : input_(input) {}
  ~Bzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  bool start(std::string* error) {
    // Zeroed allocator fields make libbz2 use malloc and free.
    stream_ = {};
    int result = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (result != BZ_OK) {
      *error = describe_bzip2_error(result);
      return false;
    }
    started_ = true;
    return true;
  }

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    // The library rejects further calls after the end of a stream, so the end is remembered and
    // reported again on later reads.
    if (ended_) return 0;
    auto room =
        static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = room;
    // Loops while nothing has been produced, because returning 0 would signal the end. A call may
    // consume input, such as a header, without giving output. If it gives none and no input is
    // left, the data is truncated.
    while (stream_.avail_out == room) {
      feed();
      int result = BZ2_bzDecompress(&stream_);
      if (result == BZ_STREAM_END) {
        if (!another_stream_follows()) {
          ended_ = true;
          break;
        }
        if (!restart(error)) return std::nullopt;
      } else if (result != BZ_OK) {
        *error = describe_bzip2_error(result);
        return std::nullopt;
      } else if (stream_.avail_out == room && stream_.avail_in == 0 &&
                 input_.empty()) {
        *error = "compressed data ends early";
        return std::nullopt;
      }
    }
    // With room for 65536 bytes and 65000 still free, the result is 536.
    return room - stream_.avail_out;
  }

 private:
  // avail_in is 32 bits wide: a larger entry is fed in slices.
  void feed() {
    if (stream_.avail_in != 0 || input_.empty()) return;
    std::size_t slice = std::min<std::size_t>(input_.size(), UINT_MAX);
    stream_.next_in =
        reinterpret_cast<char*>(const_cast<std::uint8_t*>(input_.data()));
    stream_.avail_in = static_cast<unsigned>(slice);
    input_ = input_.subspan(slice);
  }

  // Parallel compressors write one stream after the other; anything else
  // after the first stream is ignored.
  bool another_stream_follows() {
    feed();
    return stream_.avail_in >= 3 &&
           std::string_view(stream_.next_in, 3) == "BZh";
  }

  // Starts the next stream where the last one ended, keeping the input and
  // output positions.
  bool restart(std::string* error) {
    // start() zeroes the whole stream structure, so the positions are saved first and put back
    // once it succeeds.
    bz_stream positions = stream_;
    BZ2_bzDecompressEnd(&stream_);
    // Cleared so that the destructor does not end the stream a second time if start() fails.
    started_ = false;
    if (!start(error)) return false;
    stream_.next_in = positions.next_in;
    stream_.avail_in = positions.avail_in;
    stream_.next_out = positions.next_out;
    stream_.avail_out = positions.avail_out;
    return true;
  }

  // The part not yet handed to the library. It is a view, so the compressed bytes must outlive the
  // decoder.
  ByteView input_;
  bz_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<EntryDecoder> make_bzip2_decoder(ByteView compressed,
                                                 std::string* error) {
  auto decoder = std::make_unique<Bzip2Decoder>(compressed);
  if (!decoder->start(error)) return nullptr;
  return decoder;
}

}  // namespace brax
