#!/usr/bin/env bash
# The developer's loop: an unsanitized debug build in build/quick of just the
# unit test binaries (label "unit"), and those tests, in a few minutes. Extra
# arguments go to ctest and build every target, e.g.
#   scripts/quick.sh -L server -R Refusal
# scripts/test.sh stays the full run that CI makes.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="/usr/bin:$PATH"
build_dir=build/quick
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRAX_WERROR=ON \
  "${launcher[@]}" >/dev/null
if (($# == 0)); then
  # The unit binaries run the server program in a few tests, so it is built too.
  cmake --build "$build_dir" --target brax_unit_tests brax_server_unit_tests brax_server
  set -- -L unit
else
  cmake --build "$build_dir"
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
