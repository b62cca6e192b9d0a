/*
 * Turns cargo's resolution error in a build log into one line of advice. missing_crate_hint()
 * looks for the missing package first and for an unmet version only after that, cutting the
 * backquoted text out by plain searches; both answers end with what_to_do().
 */
#include "server/crates/missing_crate.h"

#include "server/crates/crate_intake.h"

namespace brax::server {
namespace {

// The text between `marker` and the next backquote on the same line, at
// the first line holding `marker`; "" when there is none.
std::string quoted_after(std::string_view log, std::string_view marker,
                         std::size_t* line_end) {
  const std::size_t at = log.find(marker);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + marker.size();
  const std::size_t end = log.find_first_of("`\n", start);
  // A newline or the end of the log before the closing backquote means the message was cut off,
  // and no partial name is returned; *line_end then stays as it was.
  if (end == std::string_view::npos || log[end] != '`') return "";
  *line_end = log.find('\n', end);
  return std::string(log.substr(start, end - start));
}

// The rest of the line after `marker`, searched from `from`; "" when none.
std::string rest_of_line(std::string_view log, std::string_view marker,
                         std::size_t from) {
  if (from == std::string_view::npos) return "";
  const std::size_t at = log.find(marker, from);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + marker.size();
  // On a last line without a newline find() gives npos, and the huge count that results makes
  // substr() take all that is left.
  return std::string(log.substr(start, log.find('\n', start) - start));
}

std::string what_to_do(const std::string& name) {
  return "; builds here are offline, so cargo's advice to retry without "
         "--offline does not apply: commit a Cargo.lock and the server "
         "fetches the crates it names, or ask the operator to install " +
         debian_package_of(name) + "\n";
}

}  // namespace

std::string missing_crate_hint(std::string_view log) {
  std::size_t line_end = 0;
  if (std::string name =
          quoted_after(log, "error: no matching package named `", &line_end);
      !name.empty())
    return "[brax_server] the server does not have the crate " + name +
           what_to_do(name);
  const std::string requirement = quoted_after(
      log, "error: failed to select a version for the requirement `",
      &line_end);
  // For serde = "^99" the name is serde and the rest "^99", whose quotes are stripped below.
  const std::size_t equals = requirement.find(" = ");
  if (equals == std::string::npos) return "";
  const std::string name = requirement.substr(0, equals);
  std::string wanted = requirement.substr(equals + 3);
  if (wanted.size() >= 2 && wanted.front() == '"' && wanted.back() == '"')
    wanted = wanted.substr(1, wanted.size() - 2);
  const std::string has = rest_of_line(
      log, "candidate versions found which didn't match: ", line_end);
  return "[brax_server] the server does not have a version of the crate " +
         name + " that matches " + wanted +
         (has.empty() ? std::string() : " (it has " + has + ")") +
         what_to_do(name);
}

}  // namespace brax::server
