#!/usr/bin/env bash
# What the shared dependency layer saves a cold build, on bench/layer_project
# (a small program over 91 crates of Debian's registry), all times wall
# seconds of whole runs on this machine:
#   local  Debian's cargo here, `cargo build --release --offline` from an
#          empty target directory, the crates from /usr/share/cargo/registry;
#   A      identity A's whole brax_client.exe run (upload, queue, sandboxed
#          build, download, unpack) on a server with an empty state
#          directory: the server compiles the dependencies into a layer
#          first, then builds the project on a copy of it;
#   B      identity B's whole run right after: its own cache is empty, the
#          layer A left is copied in and only the project is compiled.
# The three are interleaved, R rounds (default 3), each round on a fresh
# server (no layers, no caches), local first in odd rounds and last in even
# ones. Goals: B / local <= 0.5, A / local <= 1.1. Also reported: the
# layer's size on disk per crate it holds.
# The team case then has TEAM identities (default 10) submit the project at
# the same moment to a fresh server with 2 workers; its goal is the slowest
# whole run <= 1.5 x a lone cold build (the median A). The same team again
# without layers shows what they bring: the same cargo command given as
# --build-command, which the layers never serve.
# Usage: bench/shared_layer.sh [--rounds R] [--team N] [--no-layers-off]
#                              [--layers-off-only --lone S]
#   --team 0 skips the team case; --no-layers-off skips its run without
#   layers; --rounds 0 --layers-off-only --lone S runs only that, against a
#   lone cold build of S seconds measured before. BUILD names the directory with brax_server and brax_client.exe
#   (default build/release, which scripts/build-release.sh makes). As root:
#   builds run in bubblewrap as the build user.
set -euo pipefail
rounds=3 team=10 layers_off=1 layers_on=1 a_median=
while (($# > 0)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --team) team=$2; shift 2 ;;
    --no-layers-off) layers_off=0; shift ;;
    --layers-off-only) layers_on=0; shift ;;
    --lone) a_median=$2; shift 2 ;;
    *) sed -n 's/^# Usage: //p' "$0" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/${BUILD:-build/release}
project=$root/bench/layer_project
crates=/usr/share/cargo/registry
export PATH=/usr/bin:$PATH
for program in brax_server brax_client.exe; do
  [[ -x $build/$program ]] || {
    echo "no $build/$program: run scripts/build-release.sh first" >&2
    exit 1
  }
done

source scripts/lib/server.sh
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/cargo-home"
cat >"$work/cargo-home/config.toml" <<TOML
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "$crates"
TOML

load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
fresh_copy() { # DIR
  rm -rf "$1"
  cp -r "$project/." "$1"
  rm -rf "$1/target"
}

# A fresh state directory with a client certificate per NAME, and a server
# on it: fresh_server DIR [SERVER OPTIONS...] -- NAME...
fresh_server() {
  local state=$1 options=()
  shift
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  rm -rf "$state"
  mkdir -p "$state"
  for name in "$@"; do
    "$build/brax_server" issue-client-cert "$name" --state-dir "$state" \
      >/dev/null
  done
  start_server "$build/brax_server" "$state" --quiet --cargo /usr/bin/cargo \
    --crates-dir "$crates" --client-ca "$state/tls/client-ca.pem" \
    "${options[@]}"
}

# One whole client run as NAME of the server on STATE in a fresh copy of the
# project in DIR; its wall seconds go to DIR.time, its output to DIR.out.
client_run() { # STATE NAME DIR
  fresh_copy "$3"
  (cd "$3" && BRAX_CLIENT_CERT=$1/clients/$2.pem \
    BRAX_CLIENT_KEY=$1/clients/$2-key.pem \
    /usr/bin/time -f '%e' -o "$3.time" "$build/brax_client.exe" \
    >"$3.out" 2>&1) || {
    cat "$3.out" >&2
    echo "the client run as $2 failed" >&2
    return 1
  }
}

# The dependency line of a run's output, which says whether it built the
# layer or copied it.
dependencies() { sed -n 's/.*\[brax_server\] dependencies: //p' "$1.out"; }
expect_dependencies() { # DIR PATTERN
  dependencies "$1" | grep -q "$2" || {
    cat "$1.out" >&2
    echo "expected \"dependencies: $2\" in $1's run" >&2
    exit 1
  }
}

local_build() {
  fresh_copy "$work/local"
  (cd "$work/local" && CARGO_HOME=$work/cargo-home \
    /usr/bin/time -f '%e' -o "$work/local.time" \
    cargo build --release --offline >"$work/local.out" 2>&1) || {
    cat "$work/local.out" >&2
    exit 1
  }
  cat "$work/local.time"
}

# Bytes of the one published layer under STATE, divided by its crates.
layer_bytes_per_crate() { # STATE CRATES
  local layer
  layer=$(find "$1/layers" -mindepth 1 -maxdepth 1 -type d \
    -regextype egrep -regex '.*/[0-9a-f]{64}')
  [[ -n $layer && $(wc -l <<<"$layer") == 1 ]] || {
    echo "expected one layer under $1/layers" >&2
    exit 1
  }
  awk -v b="$(du -sb "$layer" | cut -f1)" -v n="$2" \
    'BEGIN {printf "%.0f", b / n}'
}

echo "project: bench/layer_project," \
  "$(grep -c '^source = ' "$project/Cargo.lock") registry crates in its lock"
echo "machine: $(nproc) cores, load $(load) at the start"
if ((rounds > 0)); then
  echo "== cold builds, $rounds rounds"
  echo "round  local s  A s  (its layer s)  B s  B/local  A/local  layer bytes/crate  load"
  locals=() as=() bs=() per_crate=()
  for round in $(seq "$rounds"); do
    state=$work/state
    if ((round % 2 == 1)); then local_time=$(local_build); fi
    fresh_server "$state" -- A B
    client_run "$state" A "$work/a"
    client_run "$state" B "$work/b"
    stop_server
    expect_dependencies "$work/a" "compiling [0-9]* crates into the shared layer"
    expect_dependencies "$work/b" "^[0-9]* crates from the shared layer"
    crate_count=$(dependencies "$work/b" | cut -d' ' -f1)
    per_crate+=("$(layer_bytes_per_crate "$state" "$crate_count")")
    rm -rf "$state"
    if ((round % 2 == 0)); then local_time=$(local_build); fi
    a=$(cat "$work/a.time") b=$(cat "$work/b.time")
    layer_seconds=$(dependencies "$work/a" | sed -n 's/.*, \([0-9]*\) s$/\1/p')
    locals+=("$local_time") as+=("$a") bs+=("$b")
    printf '%5d  %7s  %3s  %13s  %3s  %7s  %7s  %17s  %s\n' "$round" \
      "$local_time" "$a" "($layer_seconds)" "$b" "$(ratio "$b" "$local_time")" \
      "$(ratio "$a" "$local_time")" "${per_crate[-1]}" "$(load)"
  done
  local_median=$(printf '%s\n' "${locals[@]}" | median)
  a_median=$(printf '%s\n' "${as[@]}" | median)
  b_median=$(printf '%s\n' "${bs[@]}" | median)
  echo "medians: local $local_median s, A $a_median s, B $b_median s"
  echo "B / local = $(ratio "$b_median" "$local_median") (goal <= 0.5)," \
    "A / local = $(ratio "$a_median" "$local_median") (goal <= 1.1)"
  echo "layer: $(printf '%s\n' "${per_crate[@]}" | median) bytes per crate" \
    "($crate_count crates)"
fi
[[ -n $a_median ]] || { echo "no lone cold build to compare with" >&2; exit 2; }

# TEAM identities at the same moment; prints the slowest whole run and a
# summary of the dependency lines.
team_run() { # SERVER OPTIONS...
  local state=$work/team names=() pids=() failed=0
  for i in $(seq "$team"); do names+=("member$i"); done
  fresh_server "$state" --workers 2 "$@" -- "${names[@]}"
  for name in "${names[@]}"; do
    client_run "$state" "$name" "$work/$name" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  stop_server
  rm -rf "$state"
  ((failed == 0)) || exit 1
  for name in "${names[@]}"; do cat "$work/$name.time"; done |
    sort -n | awk '{v[NR] = $1} END {printf "fastest %s s, median %s s, slowest %s s", v[1], v[int((NR + 1) / 2)], v[NR]}'
  slowest=$(for name in "${names[@]}"; do cat "$work/$name.time"; done |
    sort -n | tail -1)
  echo ", slowest / lone A = $(ratio "$slowest" "$a_median") (goal <= 1.5)"
  for name in "${names[@]}"; do
    dependencies "$work/$name" | sed -E 's/[0-9]+ s\b/N s/g; s/^[0-9]+ crates/N crates/'
  done | sort | uniq -c | sed 's/^/  /'
  echo "  load $(load) at the end"
}

if ((team > 0)); then
  if ((layers_on == 1)); then
    echo "== team: $team identities at once, 2 workers, a fresh server"
    team_run
  fi
  if ((layers_off == 1)); then
    echo "== the same team without layers (the build command given)"
    team_run --build-command "/usr/bin/cargo build --release --offline"
  fi
fi
