/*
 * Decompresses zstd data held in memory piece by piece behind the EntryDecoder interface. The
 * factory creates the zstd context and hands it to the decoder, which owns it and remembers its
 * place in the input, so each read continues where the last one stopped.
 */
#include <zstd.h>

#include "fun_zip/codecs/codec_decoders.h"

namespace brax {
namespace {

struct FreeDecompressionContext {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

class ZstdDecoder : public EntryDecoder {
 public:
  ZstdDecoder(ZSTD_DCtx* context, ByteView input)
      : context_(context), input_{input.data(), input.size(), 0} {}

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos == 0) {
      // Sampled before the call: a call that takes the last input may leave output waiting inside
      // zstd, so only a further call that starts without input and yields nothing shows
      // truncation.
      bool input_used_up = input_.pos == input_.size;
      if (input_used_up && frame_complete_) break;
      std::size_t before = input_.pos;
      std::size_t result =
          ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) {
        *error = ZSTD_getErrorName(result);
        return std::nullopt;
      }
      // 0: a frame has ended and everything of it is flushed. Another frame
      // may follow.
      frame_complete_ = result == 0;
      if (output.pos == 0 && input_used_up && input_.pos == before &&
          !frame_complete_) {
        *error = "compressed data ends early";
        return std::nullopt;
      }
    }
    return output.pos;
  }

 private:
  std::unique_ptr<ZSTD_DCtx, FreeDecompressionContext> context_;
  ZSTD_inBuffer input_;
  // Starts false, so empty input is not taken for a finished frame.
  bool frame_complete_ = false;
};

}  // namespace

std::unique_ptr<EntryDecoder> make_zstd_decoder(ByteView compressed,
                                                std::string* error) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) {
    *error = "cannot start zstd";
    return nullptr;
  }
  return std::make_unique<ZstdDecoder>(context, compressed);
}

}  // namespace brax
