// The line a failed build's log gets when cargo could not resolve a crate the
// server does not have. Builds run offline, so cargo ends such a failure with
// its advice to retry without --offline, which nobody but the server could
// follow: the line says instead which crate it is and what can be done.
#pragma once

#include <string>
#include <string_view>

namespace brax::server {

// One line (ending in a newline) for the job's log when `log` holds cargo's
// "no matching package named `NAME` found" or "failed to select a version
// for the requirement `NAME = ...`" (the first of them); "" when it holds
// neither.
std::string missing_crate_hint(std::string_view log);

}  // namespace brax::server
