#!/usr/bin/env bash
# Cross-builds the client and its tests for 32-bit ARM hard-float (armhf) and
# runs the whole test suite under qemu-user. This is the platform where size_t
# is 32 bits, while off_t and time_t are widened to 64 bits as on the client's
# real machines. Usage: scripts/test-armhf.sh [--install-only]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/armhf
jobs=2
# Emulated code runs 3-5x slower (hashing up to 12x): the native per-test
# limit of 300 s, scaled.
ctest_timeout=1200

ARMHF_PACKAGES=(
  crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf zlib1g-dev:armhf libdeflate-dev:armhf libbz2-dev:armhf
  liblzma-dev:armhf libzstd-dev:armhf libgtest-dev:armhf
  libtomlplusplus-dev:armhf
)

now() { date +%s; }

# Installs the cross compiler, qemu and the armhf -dev packages next to the
# amd64 ones (Debian multiarch). Quiet and quick when all are installed.
install_armhf() {
  local missing=() package
  for package in "${ARMHF_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  echo "Installing for armhf: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Other builds on this machine may hold the dpkg lock for a while.
  local apt=(apt-get -qq -o DPkg::Lock::Timeout=900)
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
}

start=$(now)
install_armhf
installed=$(now)
echo "armhf: install step took $((installed - start)) s"
[[ "${1:-}" == "--install-only" ]] && exit 0

# No sanitizers here: AddressSanitizer is unreliable under qemu-user. An
# optimised build keeps the emulated run short; assertions stay on (no NDEBUG).
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DBRAX_SANITIZE=OFF -DBRAX_BUILD_BENCHMARKS=OFF -DBRAX_BUILD_SERVER=OFF \
  -DBRAX_TEST_TIMEOUT="$ctest_timeout" >/dev/null
cmake --build "$build_dir" -j "$jobs"
built=$(now)
echo "armhf: build step took $((built - installed)) s"

# qemu-user writes a core file of the guest whenever a test program aborts
# (death tests do so on purpose): none are wanted.
ulimit -c 0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" \
  --timeout "$ctest_timeout"
tested=$(now)
echo "armhf: test step took $((tested - built)) s"
