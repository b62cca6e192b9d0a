#!/usr/bin/env bash
# The developer's loop: an unsanitized debug build in build/quick and the unit
# tests (label "unit"), in a few minutes. Extra arguments go to ctest, e.g.
#   scripts/quick.sh -L server -R Refusal
# scripts/test.sh stays the full run that CI makes.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="/usr/bin:$PATH"
build_dir=build/quick
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRAX_WERROR=ON >/dev/null
cmake --build "$build_dir"
if (($# == 0)); then set -- -L unit; fi
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
