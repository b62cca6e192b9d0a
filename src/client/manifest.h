// The project manifest: the name of the package in ./Cargo.toml.
#pragma once

#include <optional>
#include <string>

namespace brax {

// Reads Cargo.toml in the working directory and returns `package`.`name`, or
// "unknown" when the manifest has no usable name. When the manifest is not
// valid TOML, writes "Failed to parse Cargo.toml: <report>\n" to standard
// output and returns nothing. A missing, unreadable or non-UTF-8 manifest
// stops the process with "Failed to read Cargo.toml".
std::optional<std::string> read_package_name();

}  // namespace brax
