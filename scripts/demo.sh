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

state_dir=$(mktemp -d)
server_log="$state_dir/server.log"
server_pid=
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
  rm -rf "$state_dir"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# Port 0: the server picks a free port and says which.
"$build_dir/brax_server" --host 127.0.0.1 --port 0 --state-dir "$state_dir" \
  >"$server_log" 2>&1 &
server_pid=$!

port=
for _ in $(seq 300); do
  port=$(sed -n 's|^brax_server listening on https://127.0.0.1:\([0-9]*\) .*|\1|p' "$server_log")
  [[ -n "$port" ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$server_log" >&2
    echo "demo: brax_server ended before it listened" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$port" ]]; then
  cat "$server_log" >&2
  echo "demo: brax_server did not start listening" >&2
  exit 1
fi
cat "$server_log"
# The line the server printed for its clients.
eval "$(sed -n 's/^ *\(export SSL_CERT_FILE=.*\)$/\1/p' "$server_log")"
export BRAX_SERVER_HOST=localhost BRAX_SERVER_PORT="$port"

echo
echo "== brax_client.exe in examples/hello (server https://localhost:$port)"
rm -rf examples/hello/target
(cd examples/hello && "$root/$build_dir/brax_client.exe")

echo
echo "== examples/hello/target/release/hello"
examples/hello/target/release/hello
