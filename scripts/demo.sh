#!/usr/bin/env bash
# The whole road on one machine: installs what is missing, builds
# brax_client.exe and brax_server (Release), starts the server on loopback
# with a throw-away state directory, builds examples/hello through it with
# the client, and runs the binary that came back. Debian 12, as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
if ! command -v cargo >/dev/null && [[ -x "${HOME:-/root}/.cargo/bin/cargo" ]]; then
  export PATH="${HOME:-/root}/.cargo/bin:$PATH"
fi
if ! command -v cargo >/dev/null; then
  echo "Installing: cargo"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends cargo >/dev/null
fi

build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRAX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target brax_client brax_server

source scripts/lib/server.sh
state_dir=$(mktemp -d)
trap 'stop_server; rm -rf "$state_dir"' EXIT
trap 'exit 130' INT TERM
start_server "$build_dir/brax_server" "$state_dir"
cat "$SERVER_LOG"
port=$SERVER_PORT

echo
echo "== brax_client.exe in examples/hello (server https://localhost:$port)"
rm -rf examples/hello/target
(cd examples/hello && "$root/$build_dir/brax_client.exe")

echo
echo "== examples/hello/target/release/hello"
examples/hello/target/release/hello
