// Strict Base64 decoding of untrusted text, and the encode/decode round trip.
// Canonical text is unique, so whatever decodes must encode back to the very
// same text; and any bytes must survive encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "fatal_fuzz.h"
#include "fun_base64/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const brax::ByteView input(data, size);
  const std::string_view text = brax::as_text(input);
  try {
    std::string error;
    std::optional<brax::Bytes> decoded =
        brax::base64_decode_checked(text, &error);
    if (decoded) {
      FUZZ_CHECK(brax::base64_encode(*decoded) == text);
    } else {
      FUZZ_CHECK(!error.empty());
    }

    const std::string encoded = brax::base64_encode(input);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    std::string appended = "{\"archive\":\"";
    brax::base64_encode_append(input, appended, 2);
    FUZZ_CHECK(appended.substr(12) == encoded);
    error.clear();
    std::optional<brax::Bytes> back =
        brax::base64_decode_checked(encoded, &error);
    FUZZ_CHECK(back && error.empty());
    FUZZ_CHECK(brax::Bytes(input.begin(), input.end()) == *back);
    FUZZ_CHECK(brax::base64_decode(encoded) == *back);
  } catch (const brax_fuzz::FatalStop& stop) {
    std::fprintf(stderr, "unexpected fatal stop: %s\n", stop.report.c_str());
    std::abort();
  }
  return 0;
}
