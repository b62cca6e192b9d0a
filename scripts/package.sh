#!/usr/bin/env bash
# Makes the Debian packages into build/packages/: brax-client and brax-server
# for the build machine's architecture (amd64), and brax-client for armhf,
# cross-built with cmake/toolchain-armhf.cmake. Compiled with Debian's own
# flags (dpkg-buildflags, all hardening on) and stripped; each package's
# Depends comes from the shared libraries its program loads (dpkg-shlibdeps).
# Usage: scripts/package.sh [--native-only]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
native_only=false
[[ "${1:-}" == "--native-only" ]] && native_only=true
# The cross compiler and the armhf libraries, which dpkg-shlibdeps also reads.
$native_only || scripts/test-armhf.sh --install-only

out=build/packages
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# make_packages BUILD_DIR DEB_ARCH [CMAKE_ARGS...]: configures, builds and
# runs CPack, then copies the packages into $out.
make_packages() {
  local build_dir=$1 arch=$2
  shift 2
  local flags
  flags=$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    dpkg-buildflags --export=sh)
  (
    eval "$flags"
    # CMake reads CFLAGS, CXXFLAGS and LDFLAGS but not CPPFLAGS (fortify).
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    # A fresh configure, so the flags above are the ones in the cache.
    rm -rf "$build_dir"
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX=/usr -DBRAX_BUILD_TESTS=OFF "${launcher[@]}" \
      "$@" >/dev/null
  )
  cmake --build "$build_dir"
  (cd "$build_dir" && cpack -G DEB >/dev/null)
  cp "$build_dir"/*.deb "$out"/
}

start=$(date +%s)
rm -rf "$out"
mkdir -p "$out"
make_packages build/package-amd64 "$(dpkg --print-architecture)"
if ! $native_only; then
  make_packages build/package-armhf armhf \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake"
fi
echo "package: took $(($(date +%s) - start)) s"
for deb in "$out"/*.deb; do
  echo "$deb: $(dpkg-deb -f "$deb" Package Version Architecture | paste -sd ' ')"
done
