// Field extraction from the build service's flat JSON reply bodies: one small
// character scanner (quote, colon, comma, closing brace) instead of a JSON
// reader. It never fails; odd input gives odd or missing fields.
#pragma once

#include <deque>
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

// The fields of a reply body as views into it, so a large value (a build log
// of hundreds of megabytes) is not copied while the body still exists.
// Values that arrive in several quoted runs are joined and held here. Views
// live as long as the body and this object.
class FieldViews {
 public:
  // The value stored under exactly `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;

  std::unordered_map<std::string, std::string_view>& entries() {
    return fields_;
  }
  // Keeps a joined value and returns a stable view of it.
  std::string_view keep(std::string value);

 private:
  std::unordered_map<std::string, std::string_view> fields_;
  std::deque<std::string> joined_;
};

// Scans a reply body (already UTF-8 text) into its fields.
FieldMap parse_fields(std::string_view body);

// The same scan, with the values left in `body`.
FieldViews parse_field_views(std::string_view body);

}  // namespace brax
