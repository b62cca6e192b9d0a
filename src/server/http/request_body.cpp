/*
 * Turns a JSON body into a map of its string members through a SAX handler, without building a
 * document tree. read_body_fields() gives the parser a FlatObjectReader that fills the result
 * while parsing runs: key() checks a name and holds it, then string() stores the pair. A refused
 * event returns false, and the reader's flag then tells the two failure shapes apart. Members
 * stored before a failure are dropped, so values are returned only for a whole parse.
 */
#include "server/http/request_body.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace brax::server {
namespace {

using nlohmann::json;

// Returning false from any event stops the parse at once.
class FlatObjectReader final : public nlohmann::json_sax<json> {
 public:
  FlatObjectReader(std::initializer_list<std::string_view> names,
                   BodyFields& fields)
      : names_(names), fields_(fields) {}

  bool null() override { return wrong_member(); }
  bool boolean(bool) override { return wrong_member(); }
  bool number_integer(number_integer_t) override { return wrong_member(); }
  bool number_unsigned(number_unsigned_t) override { return wrong_member(); }
  bool number_float(number_float_t, const string_t&) override {
    return wrong_member();
  }
  bool binary(binary_t&) override { return wrong_member(); }
  bool start_array(std::size_t) override { return wrong_member(); }
  bool end_array() override { return wrong_member(); }

  bool string(string_t& value) override {
    if (depth_ != 1) return wrong_member();
    // The parser's own buffer: taken, not copied.
    fields_.values.emplace(std::move(key_), std::move(value));
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ != 0) return wrong_member();
    depth_ = 1;
    return true;
  }

  bool key(string_t& name) override {
    // A repeat is found because string() has stored the earlier member by now: in
    // {"id":"a","id":"b"} the second id is refused before its value is read.
    if (std::find(names_.begin(), names_.end(), name) == names_.end() ||
        fields_.values.contains(name))
      return wrong_member();
    key_ = std::move(name);
    return true;
  }

  bool end_object() override {
    depth_ = 2;  // nothing may follow
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

  bool wrong_members() const { return wrong_members_; }

 private:
  // Outside the object (a top-level array or scalar) it is no object at all.
  bool wrong_member() {
    // {"id":1} fails at depth 1 and counts as wrong members; [1] fails at depth 0, leaves the flag
    // unset and is reported as no object.
    if (depth_ == 1) wrong_members_ = true;
    return false;
  }

  const std::vector<std::string_view> names_;
  BodyFields& fields_;
  int depth_ = 0;
  std::string key_;
  bool wrong_members_ = false;
};

}  // namespace

BodyFields read_body_fields(const std::string& body,
                            std::initializer_list<std::string_view> names) {
  BodyFields fields;
  FlatObjectReader reader(names, fields);
  const bool parsed = json::sax_parse(body, &reader);
  if (parsed && !reader.wrong_members()) {
    fields.shape = BodyShape::kFields;
    return fields;
  }
  // A body cut off after {"id":"a" has already stored id, and parse_error() sets no flag: it ends
  // as kNotAnObject with no values.
  fields.values.clear();
  fields.shape = reader.wrong_members() ? BodyShape::kWrongMembers
                                        : BodyShape::kNotAnObject;
  return fields;
}

}  // namespace brax::server
