// The line a failed build's log gets when the build stopped for a C library
// the server lacks: which library, for which target, that only the server's
// operator can add it, and the Debian package that holds it where the server
// knows it. Users cannot install libraries on the server; the linker's own
// words do not tell them so.
#pragma once

#include <string>
#include <string_view>

namespace brax::server {

// The C library `log` says could not be found, as the build named it: NAME
// of the linker's "cannot find -lNAME" (GNU ld and gold) or "unable to find
// library -lNAME" (lld), or the pkg-config crate's "could not find system
// library 'NAME'". The last such mention wins; "" when there is none.
std::string missing_library(std::string_view log);

// The Debian development package of `library` (a -l name or a pkg-config
// name, e.g. "sqlite3", "libssl", "zlib"), or "" when the server does not
// know it.
std::string_view library_package(std::string_view library);

// One line (ending in a newline) for the job's log about the missing
// `library` when building for `target` (a triple; "" for the server's own
// platform), with the package for the target's Debian architecture.
std::string library_hint(std::string_view library, std::string_view target);

}  // namespace brax::server
