/*
 * Checks the reply field scanner against literal bodies, most of all the odd ones, where its
 * result differs from that of a JSON reader. A table pairs each body with the complete map
 * expected from it and with names that must not be found. Two further tests cover a value of
 * several megabytes and the map's own replace rule.
 */
#include "client/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace brax {
namespace {

using Map = std::unordered_map<std::string, std::string>;

TEST(ParseFields, ScansBodiesIntoFields) {
  struct Case {
    std::string_view body;
    Map fields;
    // Names that get must answer with nullptr; left empty where the map comparison says enough.
    std::vector<std::string_view> absent = {};
  };
  // The odd rows follow from four characters steering the scan. In {"t": 12:30} the second colon
  // stands outside quotes, so "12" replaces "t" as the key and "30" is its value. In {"a"} no
  // colon ever sets a key, so "a" is stored under the empty name. A backslash escapes nothing: the
  // quote after it still opens or closes a text.
  const Case kCases[] = {
      {R"({"id":"42"})", {{"id", "42"}}, {"i", "id ", "\"id\""}},
      {R"({ "status" : "running" , "log" : "SGk=" })",
       {{"status", "running"}, {"log", "SGk="}}},
      {R"({"log":"  two  words  "})", {{"log", "two  words"}}},
      {R"({"id": 42, "done": true, "x": null})",
       {{"id", "42"}, {"done", "true"}, {"x", "null"}}},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {R"({{"a":"b"}})", {{"a", "b"}}},
      {R"( {"id":"42"})", {{"{id", "42"}}, {"id"}},
      {R"({"id":"42")", {}, {"id"}},
      {R"({"id":"42","status":"ok")", {{"id", "42"}}, {"status"}},
      {"", {}, {""}},
      {"{", {}, {""}},
      {"{{{", {}, {""}},
      {"{}", {{"", ""}}},
      {R"({"a":"1",})", {{"a", "1"}, {"", ""}}},
      {R"({"a"})", {{"", "a"}}},
      {R"({"a":"1","b"})", {{"a", "1"}, {"", "b"}}},
      {R"({:"x"})", {{"", "x"}}},
      {R"({"t":"12:30"})", {{"t", "12:30"}}},
      {R"({"t": 12:30})", {{"12", "30"}}, {"t"}},
      {R"({"a":"b":"c"})", {{"b", "c"}}},
      {R"({"msg":"a, b}"})", {{"msg", "a, b}"}}},
      {R"({"a":"b" "c"})", {{"a", "b c"}}},
      {R"({"msg":"say \"hi\""})", {{"msg", R"(say \hi\)"}}},
      {R"({"m":"a\"b","id":"1"})", {}, {"m", "id"}},
      {R"({"log":"line1\nline2"})", {{"log", R"(line1\nline2)"}}},
      {R"({"a":{"b":"c"},"d":"e"})", {{"{b", "c"}}, {"a", "d"}},
      {R"({"a":["x","y"],"b":"z"})", {{"a", "[x"}, {"", "y]"}, {"b", "z"}}},
      {R"({"a":"1"} {"b":"2"})", {{"a", "1"}}, {"b"}},
      {R"("a":"1"})", {{"a", "1"}}},
      {"a:1", {}, {"a"}},
      {R"({"ID":"7"})", {{"ID", "7"}}, {"id"}},
      // Non-ASCII White_Space frames keys and values like a space does;
      // inside a text, and for characters without the property, it stays.
      {"{\"log\":\"\u00A0SGk=\u3000\"}", {{"log", "SGk="}}},
      {"{\u3000\"id\"\u00A0:\u00A0\"a\u00A0b\"\u3000}", {{"id", "a\u00A0b"}}},
      {"{\"z\":\"\u200Bx\u200B\"}", {{"z", "\u200Bx\u200B"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.body));
    FieldMap fields = parse_fields(c.body);
    EXPECT_EQ(fields.entries(), c.fields);
    for (const auto& [key, value] : c.fields) {
      const std::string* found = fields.get(key);
      // An assertion rather than an expectation, because the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, value);
    }
    for (std::string_view name : c.absent) {
      EXPECT_EQ(fields.get(name), nullptr) << name;
    }
  }
}

TEST(ParseFields, CarriesLargeValuesWhole) {
  std::string archive(3 << 20, 'Q');
  // One differing character makes a shifted or reordered copy compare unequal.
  archive[12345] = '+';
  // The space and the line break around the archive lie inside the quotes and must still be
  // trimmed.
  std::string body = "{\"status\":\"finished\",\"zip\":\" " + archive + "\n\"}";
  FieldMap fields = parse_fields(body);
  ASSERT_NE(fields.get("zip"), nullptr);
  EXPECT_EQ(*fields.get("zip"), archive);
  // take removes the entry, so the lookups by get come first and "status" alone is left
  // afterwards.
  EXPECT_EQ(fields.take("zip"), archive);
  EXPECT_EQ(fields.get("zip"), nullptr);
  EXPECT_EQ(fields.size(), 1u);
}

TEST(FieldMap, SetReplacesAndKeepsOneEntry) {
  FieldMap fields;
  EXPECT_EQ(fields.get("a"), nullptr);
  fields.set("a", "1");
  fields.set("a", "2");
  // An empty name is a key like any other, as the scanner needs for values without a key.
  fields.set("", "");
  EXPECT_EQ(fields.entries(), (Map{{"a", "2"}, {"", ""}}));
}

}  // namespace
}  // namespace brax
