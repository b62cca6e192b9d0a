#!/usr/bin/env bash
# The native lane: builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The tests build Rust with Debian's toolchain: a rustup shim earlier on PATH
# (often with no default toolchain configured) would answer for cargo instead.
export PATH="/usr/bin:$PATH"
build_dir=build/asan
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRAX_SANITIZE=ON \
  -DBRAX_WERROR="${BRAX_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir"
# clang's thread-safety analysis of the server's locking (syntax only).
scripts/thread-safety.sh "$build_dir"
# A one-node Slurm cluster of this build's own for the Slurm executor's tests.
export BRAX_SLURM_DIR=$PWD/$build_dir/slurm
scripts/slurm-local.sh start
export SLURM_CONF=$BRAX_SLURM_DIR/slurm.conf
trap 'scripts/slurm-local.sh stop' EXIT
# The fleet tests build for armhf and arm64, whose cross tools only the
# armhf lane installs: that lane runs them (scripts/test-armhf.sh).
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" \
  -LE cross-targets
