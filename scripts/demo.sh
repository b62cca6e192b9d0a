#!/usr/bin/env bash
# The whole road on one machine: installs what is missing (bubblewrap, the
# build user, Debian's cargo, which the sandboxed builds use), builds
# brax_client.exe and brax_server (Release), starts the server on loopback
# with a throw-away state directory, builds examples/hello and
# examples/wordcount (dependencies from Debian's crates) through it with the
# client, then examples/greeter, whose Cargo.lock names a crate Debian lacks:
# the server fetches it from a crates registry on loopback (HTTPS, made here
# from examples/registry) and verifies it before the build. It runs the
# binaries that came back. Debian 12, as root.
# Usage: scripts/demo.sh [--armhf]
#   --armhf  the reference platform's road: the client cross-built for 32-bit
#            ARM hard-float and run under qemu-user, the server building for
#            armv7-unknown-linux-gnueabihf, the binaries run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

armhf=false
case "${1:-}" in
  "") ;;
  --armhf) armhf=true ;;
  *) echo "usage: scripts/demo.sh [--armhf]" >&2; exit 2 ;;
esac

if $armhf; then scripts/install-deps.sh --armhf; else scripts/install-deps.sh; fi

build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRAX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target brax_client brax_server

client=("$root/$build_dir/brax_client.exe")
run=()
server_options=()
if $armhf; then
  client_dir=build/armhf-release
  cmake -S . -B "$client_dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBRAX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$client_dir" --target brax_client
  # No binfmt_misc here: armhf programs are started through the emulator,
  # without -L (the armhf loader and libraries come from multiarch).
  client=(/usr/bin/qemu-arm-static "$root/$client_dir/brax_client.exe")
  run=(/usr/bin/qemu-arm-static)
  server_options=(--target armv7-unknown-linux-gnueabihf)
fi

source scripts/lib/server.sh
source scripts/lib/crate_registry.sh
state_dir=$(mktemp -d)
registry_dir=$(mktemp -d)
trap 'stop_server; stop_crate_registry; rm -rf "$state_dir" "$registry_dir"' EXIT
trap 'exit 130' INT TERM

# The registry: greeting 1.0.0 packed by cargo, and Debian's hex under the
# checksum crates.io gives it (the server takes that one from Debian).
cp -r examples/registry/greeting "$registry_dir/greeting"
(cd "$registry_dir/greeting" &&
  CARGO_HOME="$registry_dir/cargo-home" /usr/bin/cargo package -q --offline \
    --no-verify --allow-dirty)
start_crate_registry "$registry_dir/fixture" --published-checksums \
  --crate "$registry_dir/greeting/target/package/greeting-1.0.0.crate" \
  --debian /usr/share/cargo/registry/hex-0.4.3
greeter=$registry_dir/greeter
cp -r examples/greeter "$greeter"
rm -rf "$greeter/target"
lock_against_registry "$greeter"

# Debian's toolchain (rustup's, earlier on some PATHs, may lack armhf).
start_server "$build_dir/brax_server" "$state_dir" --cargo /usr/bin/cargo \
  --registry "$REGISTRY_INDEX" --registry-ca "$REGISTRY_CA" \
  "${server_options[@]}"
cat "$SERVER_LOG"
port=$SERVER_PORT

for example in hello wordcount greeter; do
  directory=examples/$example
  [[ $example == greeter ]] && directory=$greeter
  echo
  echo "== ${client[*]##*/} in examples/$example (server https://localhost:$port)"
  rm -rf "$directory/target"
  (cd "$directory" && "${client[@]}")

  binary=$directory/target/release/$example
  echo
  echo "== $binary"
  readelf -h "$binary" | grep -E '^ *(Class|Machine|Flags):'
  echo "the cat and the hat and the bat" | "${run[@]}" "$binary"
done
