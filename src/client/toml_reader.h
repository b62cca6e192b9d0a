// The TOML reader behind the manifest: parses one TOML 1.1.0 document and
// hands back `package`.`name`, or where and why the document was rejected.
// No TOML library type leaves this module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brax {

// Why a document is not TOML 1.1.0, and where, counted within the document.
struct TomlFault {
  std::size_t line = 0;    // 1-based; 0 when the reader cannot place the fault
  std::size_t column = 0;  // 1-based, in characters (code points)
  std::size_t width = 1;   // characters the faulty part spans, at least 1
  std::string description;
};

// What a manifest document gives: a fault, or the value of `package`.`name`
// when that is a string (absent for any other shape of the document).
struct TomlManifest {
  std::optional<TomlFault> fault;
  std::optional<std::string> package_name;
};

// Parses `document` (UTF-8, no byte-order mark) as one TOML 1.1.0 document.
// Rejects everything TOML 1.1.0 rejects, including duplicate keys, and
// nesting deeper than the reader's limit. Stops the process only when memory
// runs out.
TomlManifest parse_manifest_document(std::string_view document);

}  // namespace brax
