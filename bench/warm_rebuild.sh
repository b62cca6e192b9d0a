#!/usr/bin/env bash
# Warm-rebuild figures on examples/wordcount, remote against local:
#   remote (brax_server on loopback, each upload a fresh copy with new file
#   times): first build, unchanged rebuild, one-line change; the server-side
#   time is the one its log line "build succeeded: ... (N s)" gives (cache
#   preparation, cargo and the artifact copy), the client's is its wall time;
#   local (cargo in one directory, the same crates): clean build, no-op
#   rebuild, the same one-line change.
# Usage: bench/warm_rebuild.sh [RUNS]   (default 5 runs of each rebuild)
set -euo pipefail
runs=${1:-5}
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/release
cargo=/usr/bin/cargo
crates=/usr/share/cargo/registry

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRAX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target brax_client brax_server >/dev/null

source scripts/lib/server.sh
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
mkdir -p "$work/state"
start_server "$build/brax_server" "$work/state" --quiet --cargo "$cargo" \
  --crates-dir "$crates"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# The line that differs between the two versions of the program.
set_top_words() {
  sed -i "s/^const TOP_WORDS: usize = .*;/const TOP_WORDS: usize = $2;/" \
    "$1/src/main.rs"
}

# One remote build of a fresh copy with TOP_WORDS=$1; prints
# "<server s> <client s>".
remote() {
  rm -rf "$work/project"
  cp -r examples/wordcount "$work/project"
  set_top_words "$work/project" "$1"
  local start end out
  start=$(now)
  out=$(cd "$work/project" && "$root/$build/brax_client.exe")
  end=$(now)
  local server
  server=$(sed -n 's/.*build succeeded: .*(\([0-9.]*\) s)$/\1/p' <<<"$out")
  [[ -n $server ]] || { echo "$out" >&2; exit 1; }
  echo "$server $(elapsed "$start" "$end")"
}

# One local cargo build; prints its seconds.
local_build() {
  local start end
  start=$(now)
  (cd "$work/local" && CARGO_HOME="$work/home" RUSTC=/usr/bin/rustc \
    "$cargo" build --release --offline -q)
  end=$(now)
  elapsed "$start" "$end"
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "== remote (server-side s, client wall s)"
echo "first build:      $(remote 3)"
unchanged=() changed=()
for ((i = 0; i < runs; i++)); do
  top=$((i % 2 == 0 ? 1 : 3))  # differs from the build before
  changed+=("$(remote $top)")
  unchanged+=("$(remote $top)")
done
printf 'unchanged, median: %s server, %s client\n' \
  "$(printf '%s\n' "${unchanged[@]}" | cut -d' ' -f1 | median)" \
  "$(printf '%s\n' "${unchanged[@]}" | cut -d' ' -f2 | median)"
printf 'one line, median:  %s server, %s client\n' \
  "$(printf '%s\n' "${changed[@]}" | cut -d' ' -f1 | median)" \
  "$(printf '%s\n' "${changed[@]}" | cut -d' ' -f2 | median)"

echo "== local cargo (s)"
mkdir -p "$work/home"
printf '[source.crates-io]\nreplace-with = "local"\n[source.local]\ndirectory = "%s"\n' \
  "$crates" >"$work/home/config.toml"
cp -r examples/wordcount "$work/local"
echo "clean build:      $(local_build)"
noop=() incremental=()
for ((i = 0; i < runs; i++)); do
  set_top_words "$work/local" $((i % 2 == 0 ? 1 : 3))
  incremental+=("$(local_build)")
  noop+=("$(local_build)")
done
echo "no-op, median:    $(printf '%s\n' "${noop[@]}" | median)"
echo "one line, median: $(printf '%s\n' "${incremental[@]}" | median)"
