/*
 * Turns a TOML document into its package name or a placed fault. The library parses first, so the
 * stricter scan that follows can count on a document the library accepted. That scan reports
 * constructs to refuse and lists characters standing after a line-ending backslash; if there are
 * any, the document is parsed again with them escaped, and the name comes from this second result.
 */
#include "client/toml_reader.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "client/toml_strict.h"
#include "common/fatal.h"
#include "common/text.h"
#include "common/toml_library.h"

namespace brax {
namespace {

TomlFault fault_from(const toml::parse_error& error) {
  const toml::source_region& where = error.source();
  TomlFault fault;
  fault.line = where.begin.line;
  fault.column = where.begin.column;
  // A region that spans lines or is empty keeps the default width of 1; one from column 5 to
  // column 8 gives 3.
  if (where.end.line == where.begin.line &&
      where.end.column > where.begin.column)
    fault.width = where.end.column - where.begin.column;
  fault.description = std::string(error.description());
  return fault;
}

// The document with each character at `starts` written as a \u or \U escape,
// which TOML decodes to the same character but the library does not drop.
std::string escape_characters(std::string_view document,
                              const std::vector<std::size_t>& starts) {
  std::string escaped;
  std::size_t copied = 0;
  for (std::size_t start : starts) {
    char32_t code_point = 0;
    const std::size_t end =
        start + decode_utf8_at(document, start, &code_point);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer,
                  code_point > 0xFFFF ? "\\U%08X" : "\\u%04X",
                  static_cast<unsigned>(code_point));
    escaped.append(document.substr(copied, start - copied));
    escaped.append(buffer);
    copied = end;
  }
  escaped.append(document.substr(copied));
  return escaped;
}

std::optional<std::string> package_name(const toml::table& root) {
  // A missing key and a value of another type both give a null pointer, so neither counts as a
  // fault.
  const toml::table* package = root["package"].as_table();
  if (package == nullptr) return std::nullopt;
  const toml::value<std::string>* name = (*package)["name"].as_string();
  if (name == nullptr) return std::nullopt;
  // Copied out, because the parsed table ends with parse().
  return name->get();
}

TomlManifest parse(std::string_view document) {
  toml::parse_result parsed = toml::parse(document);
  if (!parsed) return {fault_from(parsed.error()), std::nullopt};
  std::vector<std::size_t> continuation_starts;
  if (std::optional<TomlFault> fault =
          find_lenient_construct(document, &continuation_starts))
    return {std::move(fault), std::nullopt};
  if (continuation_starts.empty())
    return {std::nullopt, package_name(parsed.table())};
  // Escaping characters inside a string the library accepted cannot make
  // the document fail.
  toml::parse_result respelled =
      toml::parse(escape_characters(document, continuation_starts));
  if (!respelled) return {fault_from(respelled.error()), std::nullopt};
  return {std::nullopt, package_name(respelled.table())};
}

}  // namespace

TomlManifest parse_manifest_document(std::string_view document) {
  try {
    return parse(document);
  } catch (const std::exception& error) {
    // Only allocation can throw here.
    fatal_stop(kUnexpectedFailure, error.what());
  }
}

}  // namespace brax
