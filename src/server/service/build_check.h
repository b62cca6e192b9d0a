// Whether this host can build at all: at start (a fatal stop with what to
// do), the toolchain's cargo and rustc answering inside the sandbox, with
// rustc finding the target's standard library; for the readiness probe, the
// sandbox's program still there.
#pragma once

#include <filesystem>
#include <string>

#include "server/sandbox/sandboxed_build.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {

// "" while the sandbox's program, bwrap, is still installed; otherwise why
// not. Cheap enough for the readiness checks, which must not take a build
// user from the builds.
std::string check_sandbox_program();

// "" when `cargo --version` and `rustc --version` run in the sandbox and
// rustc compiles an empty library for the toolchain's target (so its
// standard library is there); otherwise what failed, with its output.
std::string try_toolchain(const BuildSettings& build,
                          const Toolchain& toolchain,
                          const std::filesystem::path& jobs_directory);

// The start-up message for a failed try_toolchain: names the cargo and says
// what to do.
std::string toolchain_advice(const Toolchain& toolchain);

}  // namespace brax::server
