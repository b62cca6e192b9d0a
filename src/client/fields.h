// Field extraction from the build service's flat JSON reply bodies: one small
// character scanner (quote, colon, comma, closing brace) instead of a JSON
// reader. It never fails; odd input gives odd or missing fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brax {

class FieldMap {
 public:
  // The value stored under exactly `name`, or nullptr.
  const std::string* get(std::string_view name) const;

  // Moves the value stored under exactly `name` out of the map, or nothing.
  std::optional<std::string> take(const std::string& name) {
    auto found = fields_.find(name);
    if (found == fields_.end()) return std::nullopt;
    std::string value = std::move(found->second);
    fields_.erase(found);
    return value;
  }

  // Stores or replaces (the last occurrence of a name wins).
  void set(std::string key, std::string value);

  std::size_t size() const { return fields_.size(); }
  const std::unordered_map<std::string, std::string>& entries() const {
    return fields_;
  }

 private:
  std::unordered_map<std::string, std::string> fields_;
};

// Scans a reply body (already UTF-8 text) into its fields.
FieldMap parse_fields(std::string_view body);

}  // namespace brax
