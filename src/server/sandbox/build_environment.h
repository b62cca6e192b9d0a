// The operator's variables for every build (--build-env NAME=VALUE): which
// ones the server refuses, because the sandbox or the toolchain depends on
// them, and how they join the toolchain's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

// Why `entry` (NAME=VALUE) may not be passed into builds, or "" when it may.
// Refused: entries that are not NAME=VALUE with NAME a variable name, and the
// variables that would reach past the sandbox or break the toolchain (the
// dynamic loader's LD_* and the C library's hooks, the startup hooks of
// shells and interpreters, the directories the sandbox and the warm cache
// set, rustc and its wrappers, cargo's per-target, build and profile
// settings that override the project's own, RUSTC_BOOTSTRAP).
std::string refuse_build_variable(std::string_view entry);

// `environment` with each of `entries` added, in order, replacing an entry
// of the same name: the operator's word wins over the toolchain's defaults.
std::vector<std::string> with_build_variables(
    std::vector<std::string> environment,
    const std::vector<std::string>& entries);

}  // namespace brax::server
