// The compiler's facts for a provenance statement, read from the server's
// own toolchain (never from anything a build wrote): `rustc -vV`'s release,
// commit and host, and the SHA-256 of the rustc program and of the target's
// standard library.
#pragma once

#include "server/provenance/statement.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {

// The facts of `toolchain` building for `target` ("" for its host). A fact
// that cannot be had stays empty, with the reason in *problem (for the
// job's log); never a stop.
ToolchainFacts read_toolchain_facts(const Toolchain& toolchain,
                                    const std::string& target,
                                    std::string* problem);

}  // namespace brax::server
