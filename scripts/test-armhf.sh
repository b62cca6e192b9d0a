#!/usr/bin/env bash
# Cross-builds the client and its tests for 32-bit ARM hard-float (armhf) and
# runs the whole test suite under qemu-user. This is the platform where size_t
# is 32 bits, while off_t and time_t are widened to 64 bits as on the client's
# real machines. Among the tests, the armhf client builds the examples through
# a native brax_server --target armv7-unknown-linux-gnueabihf and runs what
# comes back; and one native brax_server with a port each for the host,
# armhf and arm64 builds the same project for all three (the fleet tests,
# which need both cross toolchains). Usage: scripts/test-armhf.sh
# [--install-only]
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's toolchain, not a rustup shim earlier on PATH: only Debian's has
# the armhf standard library.
export PATH="/usr/bin:$PATH"
build_dir=build/armhf
jobs=2
# Emulated code runs 3-5x slower (hashing up to 12x): the native per-test
# limit of 300 s, scaled.
ctest_timeout=1200

now() { date +%s; }

start=$(now)
scripts/install-deps.sh --armhf --aarch64
installed=$(now)
echo "armhf: install step took $((installed - start)) s"
[[ "${1:-}" == "--install-only" ]] && exit 0

# The whole-road test starts a native brax_server (the server is not built
# for armhf): the one from the native test build, built here when missing.
native_dir=build/asan
cmake -S . -B "$native_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DBRAX_SANITIZE=ON >/dev/null
cmake --build "$native_dir" --target brax_server brax_fleet_tests
server_built=$(now)
echo "armhf: native server step took $((server_built - installed)) s"

# No sanitizers here: AddressSanitizer is unreliable under qemu-user. An
# optimised build keeps the emulated run short; assertions stay on (no NDEBUG).
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DBRAX_SANITIZE=OFF -DBRAX_BUILD_BENCHMARKS=OFF -DBRAX_BUILD_SERVER=OFF \
  -DBRAX_WERROR="${BRAX_WERROR:-OFF}" -DBRAX_TEST_TIMEOUT="$ctest_timeout" \
  -DBRAX_SERVER_PROGRAM="$PWD/$native_dir/brax_server" >/dev/null
cmake --build "$build_dir" -j "$jobs"
built=$(now)
echo "armhf: build step took $((built - server_built)) s"

# qemu-user writes a core file of the guest whenever a test program aborts
# (death tests do so on purpose): none are wanted.
ulimit -c 0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" \
  --timeout "$ctest_timeout"
tested=$(now)
echo "armhf: test step took $((tested - built)) s"

# The native lane leaves these out: they need the cross tools installed above.
ctest --test-dir "$native_dir" --output-on-failure -j "$jobs" \
  -L cross-targets
fleet_tested=$(now)
echo "armhf: fleet test step took $((fleet_tested - tested)) s"
