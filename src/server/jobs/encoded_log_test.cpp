// A log encoded as it grows: every form's text is the Base64 of the whole
// log so far, later forms share the pieces of earlier ones, and the forms
// kept for jobs are let go of, oldest first, past their budget while those
// still carried by replies are found again.
#include "server/jobs/encoded_log.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "fun_base64/base64.h"

namespace brax::server {
namespace {

TEST(EncodedLogTest, EachFormIsTheWholeLogSoFar) {
  // Appends of every remainder modulo 3, small and past a piece's size.
  const std::size_t kAppends[] = {0, 1, 1, 1, 2, 5, 70'000, 3, 100'000, 2, 0};
  std::shared_ptr<const EncodedLog> log;
  std::string raw;
  std::int64_t chunk = 0;
  for (const std::size_t size : kAppends) {
    SCOPED_TRACE(size);
    std::string more(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      more[i] = static_cast<char>((raw.size() + i) * 7);
    raw += more;
    const std::shared_ptr<const EncodedLog> before = log;
    log = extend_log(before, more, ++chunk);
    const std::string expected = base64_encode(as_bytes(raw));
    EXPECT_EQ(log->text(), expected);
    EXPECT_EQ(log->text_size, expected.size());
    EXPECT_EQ(log->last_chunk, chunk);
    // All but the last piece of the earlier form are the same objects.
    if (before && before->pieces.size() > 1) {
      for (std::size_t i = 0; i + 1 < before->pieces.size(); ++i)
        EXPECT_EQ(log->pieces[i].get(), before->pieces[i].get());
    }
  }
}

TEST(EncodedLogTest, FormsPastTheBudgetLiveWhileCarried) {
  const std::string big(30'000, 'x');  // 40,000 bytes of text each
  EncodedLogs logs(100'000);
  std::shared_ptr<const EncodedLog> carried = extend_log(nullptr, big, 1);
  logs.keep("a", carried);
  logs.keep("b", extend_log(nullptr, big, 1));
  logs.keep("c", extend_log(nullptr, big, 1));  // lets go of a's
  EXPECT_EQ(logs.find("a"), carried);           // a reply still carries it
  ASSERT_NE(logs.find("b"), nullptr);           // held
  logs.keep("d", extend_log(nullptr, big, 1));  // lets go of c's
  EXPECT_EQ(logs.find("c"), nullptr);           // nobody carries it
  // An older form never replaces a later one.
  logs.keep("b", extend_log(nullptr, "", 0));
  EXPECT_EQ(logs.find("b")->last_chunk, 1);
  logs.forget("b");
  EXPECT_EQ(logs.find("b"), nullptr);
}

}  // namespace
}  // namespace brax::server
