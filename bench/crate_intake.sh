#!/usr/bin/env bash
# The intake of a 16-crate Cargo.lock against a crates registry on loopback
# (HTTPS, a CA made here; tests/support/crate_registry.py serving Debian's
# crate sources packed as .crate files), side by side with `cargo fetch` of
# the same lock against the same registry:
#   cargo fetch, cold   a fresh CARGO_HOME each run (index and crates)
#   intake, cold        an empty crate store: fetch, verify, unpack, seal
#   intake, from store  every crate already stored: only sealed
# Goals: cold intake no slower than cargo fetch (ratio <= 1.0); from the
# store under 50 ms.
# Usage: bench/crate_intake.sh [RUNS]   (default 10)
#   BRAX_BENCH_BUILD=DIR  an existing build directory configured with
#                         -DBRAX_BUILD_BENCHMARKS=ON (default build/release)
set -euo pipefail
runs=${1:-10}
cd "$(dirname "$0")/.."
root=$(pwd)
export PATH=/usr/bin:$PATH
build=${BRAX_BENCH_BUILD:-build/release}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBRAX_BUILD_TESTS=OFF -DBRAX_BUILD_BENCHMARKS=ON >/dev/null
fi
cmake --build "$build" --target crate_intake_bench >/dev/null
bench_program=$(find "$build" -name crate_intake_bench -type f -perm -u+x | head -1)

work=$(mktemp -d)
source scripts/lib/crate_registry.sh
trap 'stop_crate_registry; rm -rf "$work"' EXIT

# Sixteen of Debian's crates that need no other crate to build.
crates=()
for name in anyhow cfg-if hex itoa ryu memchr libc typenum version_check \
  subtle scopeguard smallvec lazy_static either once_cell unicode-ident \
  autocfg bitflags; do
  found=$(ls -d /usr/share/cargo/registry/"$name"-[0-9]* 2>/dev/null | head -1)
  [[ -n $found ]] && crates+=("$found")
  ((${#crates[@]} == 16)) && break
done
if ((${#crates[@]} < 16)); then
  echo "fewer than 16 crates in /usr/share/cargo/registry: run scripts/install-deps.sh" >&2
  exit 1
fi
sources=()
for crate in "${crates[@]}"; do sources+=(--debian "$crate"); done
start_crate_registry "$work" "${sources[@]}"

# The project: one dependency on each crate, at its exact version; cargo
# writes the lock against the registry standing in for crates.io.
project=$work/project
mkdir -p "$project/src"
{
  printf '[package]\nname = "bench"\nversion = "0.1.0"\nedition = "2021"\n\n'
  printf '[dependencies]\n'
  for crate in "${crates[@]}"; do
    base=$(basename "$crate")
    printf '%s = "=%s"\n' "${base%-*}" "${base##*-}"
  done
} >"$project/Cargo.toml"
echo 'fn main() {}' >"$project/src/main.rs"
lock_against_registry "$project"
locked=$(grep -c '^checksum = ' "$project/Cargo.lock")
fresh_cargo_home() {
  rm -rf "$work/cargo-home"
  mkdir -p "$work/cargo-home"
  cargo_config_for_registry "$work/cargo-home/config.toml"
}
export CARGO_HTTP_CAINFO=$REGISTRY_CA

now() { date +%s%N; }
cargo_total=0
for _ in $(seq "$runs"); do
  fresh_cargo_home
  start=$(now)
  (cd "$project" && CARGO_HOME=$work/cargo-home cargo fetch -q)
  cargo_total=$((cargo_total + $(now) - start))
done
cargo_ms=$(echo "scale=1; $cargo_total / $runs / 1000000" | bc)

BRAX_BENCH_REGISTRY=$REGISTRY_INDEX BRAX_BENCH_CA=$REGISTRY_CA \
  BRAX_BENCH_PROJECT=$project "$bench_program" \
  --benchmark_format=json --benchmark_out="$work/intake.json" >/dev/null
read -r cold_ms store_ms < <(python3 -c '
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"]
        for b in json.load(open(sys.argv[1]))["benchmarks"]}
print("%.1f %.2f" % (runs["BM_IntakeCold"], runs["BM_IntakeFromStore"]))
' "$work/intake.json")
echo "Cargo.lock with $locked crates from the registry on loopback, $runs runs"
printf '  %-22s %8s ms\n' "cargo fetch, cold" "$cargo_ms" \
  "intake, cold" "$cold_ms" "intake, from the store" "$store_ms"
echo "  cold intake / cargo fetch = $(echo "scale=2; $cold_ms / $cargo_ms" | bc) (goal <= 1.0); from the store goal < 50 ms"
