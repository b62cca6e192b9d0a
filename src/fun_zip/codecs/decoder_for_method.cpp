/*
 * Picks a decoder by compression method and wraps it so that the bytes it yields are counted
 * against the declared size. The caller reads through the wrapper, which hands the buffer to the
 * inner decoder and checks the count before returning it. Stored data is decoded here; other
 * methods go to factories, and when one returns nothing, so does the picker.
 */
#include "fun_zip/codecs/decoder_for_method.h"

#include <algorithm>
#include <cstring>

#include "fun_zip/codecs/codec_decoders.h"
#include "fun_zip/format/zip_format.h"

namespace brax {
namespace {

// Copies from the front of `data_` and shrinks the view by as much, so an exhausted view yields 0,
// the end-of-data signal.
class StoredDecoder : public EntryDecoder {
 public:
  explicit StoredDecoder(ByteView data) : data_(data) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string*) override {
    std::size_t count = std::min(out.size(), data_.size());
    std::memcpy(out.data(), data_.data(), count);
    data_ = data_.subspan(count);
    return count;
  }

 private:
  ByteView data_;
};

// Holds every decoder to the size the archive declares. Because a decoder
// hands out at most one caller's buffer per read, an entry that expands far
// beyond its declared size is caught after one buffer too many, before it can
// fill the disk.
class SizeCheckedDecoder : public EntryDecoder {
 public:
  SizeCheckedDecoder(std::unique_ptr<EntryDecoder> inner, std::uint64_t size)
      : inner_(std::move(inner)), remaining_(size) {}

  std::optional<std::size_t> read(std::span<std::uint8_t> out,
                                  std::string* error) override {
    auto count = inner_->read(out, error);
    if (!count) return std::nullopt;
    // A zero count means the end, so `out` must not be empty: with bytes still owed, an empty
    // buffer would be reported as data ending early.
    if (*count == 0 && remaining_ > 0) {
      *error = "data ends before its declared size";
      return std::nullopt;
    }
    // With 10 bytes declared and two reads of 8, the first leaves 2 and the second fails. Testing
    // before subtracting keeps the unsigned `remaining_` from wrapping.
    if (*count > remaining_) {
      *error = "data goes beyond its declared size";
      return std::nullopt;
    }
    remaining_ -= *count;
    return count;
  }

 private:
  std::unique_ptr<EntryDecoder> inner_;
  std::uint64_t remaining_;
};

}  // namespace

std::unique_ptr<EntryDecoder> make_entry_decoder(
    std::uint16_t method, std::uint16_t flags, ByteView compressed,
    std::uint64_t uncompressed_size, std::string* error) {
  // Comes before the switch because an encrypted entry can carry an ordinary method such as
  // Deflate, whose decoder would then be fed ciphertext.
  if ((flags & zip::kFlagEncrypted) || method == zip::kMethodAes) {
    *error = "encrypted entry";
    return nullptr;
  }
  std::unique_ptr<EntryDecoder> decoder;
  switch (method) {
    case zip::kMethodStored:
      decoder = std::make_unique<StoredDecoder>(compressed);
      break;
    case zip::kMethodDeflate:
      decoder = make_inflate_decoder(compressed, error);
      break;
    case zip::kMethodBzip2:
      decoder = make_bzip2_decoder(compressed, error);
      break;
    case zip::kMethodLzma:
      decoder = make_lzma_decoder(compressed, flags & zip::kFlagLzmaEndMarker,
                                  uncompressed_size, error);
      break;
    case zip::kMethodZstd:
      decoder = make_zstd_decoder(compressed, error);
      break;
    case zip::kMethodXz:
      decoder = make_xz_decoder(compressed, error);
      break;
    case zip::kMethodDeflate64:
      decoder = make_deflate64_decoder(compressed);
      break;
    case zip::kMethodPpmd:
      decoder = make_ppmd_decoder(compressed, uncompressed_size);
      break;
    default:
      *error = "unsupported compression method " + std::to_string(method);
      return nullptr;
  }
  if (!decoder) return nullptr;
  return std::make_unique<SizeCheckedDecoder>(std::move(decoder),
                                              uncompressed_size);
}

}  // namespace brax
