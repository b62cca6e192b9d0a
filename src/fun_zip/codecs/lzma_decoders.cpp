#include <lzma.h>

#include <algorithm>
#include <cstdlib>

#include "fun_zip/codecs/codec_decoders.h"

namespace brax {
namespace {

// Enough for every preset of the xz tool (-9e needs about 65 MiB); a header
// asking for more is a failure, not a 4 GiB allocation.
constexpr std::uint64_t kXzMemoryLimit = 256u << 20;

std::string describe_lzma_error(lzma_ret result) {
  switch (result) {
    case LZMA_BUF_ERROR:
      return "compressed data ends early";
    case LZMA_DATA_ERROR:
      return "corrupt LZMA data";
    case LZMA_FORMAT_ERROR:
      return "not XZ data";
    case LZMA_OPTIONS_ERROR:
      return "unsupported LZMA options";
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      return "LZMA is out of memory";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported XZ integrity check";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(result));
  }
}

// One liblzma stream, raw LZMA1 or .xz, holding the whole input from the
// start.
class LzmaDecoder : public EntryDecoder {
 public:
  explicit LzmaDecoder(ByteView input) {
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
  }
  ~LzmaDecoder() override { lzma_end(&stream_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  lzma_stream* stream() { return &stream_; }

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    if (ended_) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    while (stream_.avail_out == out.size()) {
      // All input is there from the start, so every call may finish.
      lzma_ret result = lzma_code(&stream_, LZMA_FINISH);
      if (result == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (result != LZMA_OK) {
        *error = describe_lzma_error(result);
        return std::nullopt;
      }
    }
    return out.size() - stream_.avail_out;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

constexpr std::size_t kLzmaHeaderSize = 4;
constexpr std::size_t kLzmaPropertiesSize = 5;

}  // namespace

std::unique_ptr<EntryDecoder> make_lzma_decoder(ByteView compressed,
                                                bool end_marker,
                                                std::uint64_t uncompressed_size,
                                                std::string* error) {
  constexpr std::size_t prefix = kLzmaHeaderSize + kLzmaPropertiesSize;
  if (compressed.size() < prefix ||
      (compressed[2] | (compressed[3] << 8)) != kLzmaPropertiesSize) {
    *error = "malformed LZMA header";
    return nullptr;
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret result = lzma_properties_decode(&filters[0], nullptr,
                                           compressed.data() + kLzmaHeaderSize,
                                           kLzmaPropertiesSize);
  if (result != LZMA_OK) {
    *error = describe_lzma_error(result);
    return nullptr;
  }
  std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(
      static_cast<lzma_options_lzma*>(filters[0].options), &std::free);
  // Without the end marker the data stops after the declared size; with it,
  // the size is left open and the marker must come.
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(*options, end_marker ? UINT64_MAX : uncompressed_size);
  // The dictionary never needs to outgrow the data, and a hostile header must
  // not make us allocate gigabytes for a small entry. This holds with the end
  // marker too: the entry decoder refuses output beyond the declared size.
  if (options->dict_size > uncompressed_size) {
    options->dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(uncompressed_size, LZMA_DICT_SIZE_MIN));
  }
  auto decoder = std::make_unique<LzmaDecoder>(compressed.subspan(prefix));
  result = lzma_raw_decoder(decoder->stream(), filters);
  if (result != LZMA_OK) {
    *error = describe_lzma_error(result);
    return nullptr;
  }
  return decoder;
}

std::unique_ptr<EntryDecoder> make_xz_decoder(ByteView compressed,
                                              std::string* error) {
  auto decoder = std::make_unique<LzmaDecoder>(compressed);
  lzma_ret result = lzma_stream_decoder(decoder->stream(), kXzMemoryLimit, 0);
  if (result != LZMA_OK) {
    *error = describe_lzma_error(result);
    return nullptr;
  }
  return decoder;
}

}  // namespace brax
