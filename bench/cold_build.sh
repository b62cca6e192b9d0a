#!/usr/bin/env bash
# One cold build's wall time, remote against local, the runs interleaved so
# that both see the same machine: a fresh brax_server (an empty state
# directory, so no warm-build cache) builds PROJECT for brax_client.exe, then
# Debian's cargo builds it here from an empty target directory with the same
# crate sources (/usr/share/cargo/registry). The remote time is the client's
# whole run: upload, queue, sandboxed build, download and unpack.
# Usage: bench/cold_build.sh [PROJECT [RUNS]]   (default examples/wordcount, 3)
# BUILD names a build directory to take the programs from (default a
# Release build in build/release). As root: builds run as the build user.
set -euo pipefail
project=$(realpath "${1:-examples/wordcount}")
runs=${2:-3}
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD:-build/release}
export PATH=/usr/bin:$PATH

source scripts/lib/server.sh
if [[ -z ${BUILD:-} ]]; then build_release_programs "$build"; fi
client=$root/$build/brax_client.exe
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/cargo-home"
cat >"$work/cargo-home/config.toml" <<'TOML'
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "/usr/share/cargo/registry"
TOML

fresh_copy() { # DIR
  rm -rf "$1"
  cp -r "$project/." "$1"
  rm -rf "$1/target"
}
wall() { # COMMAND...: its wall time in seconds
  /usr/bin/time -f '%e' "$@" >/dev/null 2>"$work/run.err" || {
    cat "$work/run.err" >&2
    exit 1
  }
  tail -1 "$work/run.err"
}

echo "project: $project, $runs cold builds each, interleaved"
echo "run  remote s  local s  remote / local"
for run in $(seq "$runs"); do
  mkdir "$work/state-$run"
  start_server "$build/brax_server" "$work/state-$run" --quiet \
    --cargo /usr/bin/cargo
  fresh_copy "$work/remote"
  remote=$(cd "$work/remote" && wall "$client")
  stop_server
  fresh_copy "$work/local"
  local_time=$(cd "$work/local" &&
    CARGO_HOME=$work/cargo-home wall cargo build --release --offline)
  printf '%3d  %8s  %7s  %14s\n' "$run" "$remote" "$local_time" \
    "$(python3 -c "print('%.2f' % ($remote / $local_time))")"
done
