// The JSON bodies clients send: one flat object of string members. Anything
// else is refused as soon as the parser meets it, so a body of nested or
// numerous values costs nothing beyond the body itself.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace brax::server {

enum class BodyShape {
  kFields,        // an object of string members, each expected, none twice
  kNotAnObject,   // not JSON, or JSON that is not an object
  kWrongMembers,  // an object with another member, a repeated one or a
                  // member that is not a string
};

struct BodyFields {
  BodyShape shape = BodyShape::kNotAnObject;
  std::map<std::string, std::string, std::less<>> values;  // when kFields
};

// Reads `body`, allowing members named in `names` only. Members may be
// missing; the caller checks for those it needs.
BodyFields read_body_fields(const std::string& body,
                            std::initializer_list<std::string_view> names);

}  // namespace brax::server
