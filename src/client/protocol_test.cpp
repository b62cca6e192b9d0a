#include "client/protocol.h"

#include <gtest/gtest.h>

#include "client/fields.h"

namespace brax {
namespace {

TEST(SubmissionBody, IsTheExactTemplateWithTheNameEscaped) {
  struct Case {
    std::string_view name;
    std::string_view archive;
    std::string_view body;
  };
  const Case kCases[] = {
      {"demo", "ABC", R"({"name":"demo", "zip":"QUJD"})"},
      {"", "", R"({"name":"", "zip":""})"},
      {"a\"b\\c", "A", R"({"name":"a\"b\\c", "zip":"QQ=="})"},
      {"tab\there\n\x01", "", R"({"name":"tab\there\n\u0001", "zip":""})"},
      {"gr\xC3\xB6\xC3\x9F"
       "e",
       "",
       "{\"name\":\"gr\xC3\xB6\xC3\x9F"
       "e\", \"zip\":\"\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body = submission_body(c.name, as_bytes(c.archive));
    EXPECT_EQ(body, c.body);
  }
}

TEST(SubmissionBody, EscapedNameKeepsTheBodyOneObjectWithTwoMembers) {
  std::string body = submission_body("x\",\"zip\":\"evil", as_bytes("A"));
  // A JSON reader sees exactly two members; the field scanner stops at the
  // escaped quote, which is harmless for a body it never reads.
  EXPECT_EQ(body, R"({"name":"x\",\"zip\":\"evil", "zip":"QQ=="})");
}

TEST(JobIdBody, EscapesTheIdAsAJsonString) {
  struct Case {
    std::string id;
    std::string body;
  };
  const Case kCases[] = {
      {"42", R"({ "id":"42" })"},
      {"job-\xC3\xA9_7", "{ \"id\":\"job-\xC3\xA9_7\" }"},
      {R"(x\)", R"({ "id":"x\\" })"},
      {R"(a"b)", R"({ "id":"a\"b" })"},
      {"t\tn\n\x01", R"({ "id":"t\tn\n\u0001" })"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(job_id_body(c.id), c.body);
  }
}

TEST(PrintHeaderMap, QuotesAndEscapesEveryEntry) {
  EXPECT_EQ(print_header_map({}), "{}");
  EXPECT_EQ(print_header_map({{"Content-Length", "5"}}),
            R"({"Content-Length": "5"})");
  EXPECT_EQ(print_header_map({{"X-Q", "say \"hi\" \\ \x1b\r\n"}}),
            R"({"X-Q": "say \"hi\" \\ \u{1b}\r\n"})");
  std::string two = print_header_map({{"A", "1"}, {"B", "2"}});
  EXPECT_TRUE(two == R"({"A": "1", "B": "2"})" ||
              two == R"({"B": "2", "A": "1"})")
      << two;
}

TEST(UnprintedLog, GivesOnlyTheGrowthAndNeverHalfACharacter) {
  struct Case {
    std::string_view log;
    std::size_t printed;
    std::string_view rest;
  };
  const Case kCases[] = {
      {"abc", 0, "abc"},
      {"abcdef", 3, "def"},
      {"abcdef", 6, ""},
      {"xy", 6, ""},
      {"xyzuvwq", 6, "q"},
      // The old length falls inside "ö" (two bytes at offsets 1 and 2).
      {"x\xC3\xB6z", 2, "z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.log) + " @" + std::to_string(c.printed));
    EXPECT_EQ(unprinted_log(c.log, c.printed), c.rest);
  }
}

}  // namespace
}  // namespace brax
