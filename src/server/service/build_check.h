// Whether this host can build at all: at start (a fatal stop naming the real
// cause and what to do), the toolchain's cargo and rustc answering inside the
// sandbox, with rustc finding the target's standard library; for the
// readiness probe, the sandbox's program still there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/sandbox/sandboxed_build.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {

// "" while the sandbox's program, bwrap, is still installed; otherwise why
// not. Cheap enough for the readiness checks, which must not take a build
// user from the builds.
std::string check_sandbox_program();

// How trying the toolchain went.
struct ToolchainTrial {
  std::string failure;  // "" when it built; else what failed and why
  std::string advice;   // with a failure: what the operator can do
};

// Runs `cargo --version` and `rustc --version` and has rustc compile an
// empty library for the toolchain's target (so its standard library is
// there), as a build runs: in the sandbox, as a build user, in a cgroup with
// the builds' limits where builds get one. It works in a directory below
// `jobs_directory`, or in the host's temporary directory when the jobs'
// file system has less than `min_free` bytes free (the server still starts
// on a full disk, for the jobs it holds). A failure names its cause: no
// space, the memory limit, a cargo or rustc that does not run, or the
// compiler's own error.
ToolchainTrial try_toolchain(const BuildSettings& build,
                             const Toolchain& toolchain,
                             const std::filesystem::path& jobs_directory,
                             std::uint64_t min_free);

}  // namespace brax::server
