// The LZMA entry decoder on headers from outside: the dictionary size a
// header declares must not decide how much memory the decoder takes, with or
// without the end marker.
#include <gtest/gtest.h>
#include <lzma.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "fun_zip/codecs/decoder_for_method.h"
#include "fun_zip/format/zip_format.h"
#include "support/zip/decoder_data.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRAX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRAX_TEST_ASAN 1
#endif
#ifdef BRAX_TEST_ASAN
// From the sanitizer runtime (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brax {
namespace {

// Bytes the heap has handed out and not taken back.
std::size_t heap_in_use() {
#ifdef BRAX_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A ZIP LZMA entry's data: version, properties length, properties, then raw
// LZMA1 data ending with the end marker, with `dict_size` written into the
// properties in place of the encoder's own.
Bytes lzma_entry(const Bytes& data, std::uint32_t dict_size) {
  lzma_options_lzma options;
  EXPECT_FALSE(lzma_lzma_preset(&options, 1));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes entry = {9, 20, 5, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(lzma_properties_encode(filters, entry.data() + 4), LZMA_OK);
  for (int i = 0; i < 4; ++i) entry[5 + i] = (dict_size >> (8 * i)) & 0xFF;
  std::size_t prefix = entry.size();
  entry.resize(prefix + data.size() + data.size() / 2 + 1024);
  std::size_t written = prefix;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(),
                                   entry.data(), &written, entry.size()),
            LZMA_OK);
  entry.resize(written);
  return entry;
}

TEST(LzmaDecoder, DictionaryIsNoLargerThanTheEntry) {
  const Bytes data = testing::make_text(100 * 1024, 7);
  const Bytes entry = lzma_entry(data, 0xFFFFFFFF);
  for (std::uint16_t flags : {std::uint16_t{0}, zip::kFlagLzmaEndMarker}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const std::size_t before = heap_in_use();
    std::string error;
    auto decoder =
        make_entry_decoder(zip::kMethodLzma, flags, entry, data.size(), &error);
    ASSERT_TRUE(decoder) << error;
    EXPECT_LT(heap_in_use() - before, std::size_t{16} << 20);
    EXPECT_EQ(testing::decode_all(*decoder, 8192, data.size(), &error), data)
        << error;
  }
}

}  // namespace
}  // namespace brax
