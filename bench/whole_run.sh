#!/usr/bin/env bash
# Whole-run figures of brax_client.exe on a project tree, against brax_server
# on loopback with an instant "build" that hands back one artifact:
#   - client CPU time and peak memory (/usr/bin/time), upload and download;
#   - the same upload done by zip -r -6 | base64 | curl, for comparison;
#   - the packing floor: reading the files plus Deflate level 6 (pack_bench).
# Usage: bench/whole_run.sh PROJECT_DIR   (e.g. a Cargo project with its
# vendored crates)
set -euo pipefail
project=$(realpath "${1:?usage: bench/whole_run.sh PROJECT_DIR}")
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/bench

missing=()
[[ -x /usr/bin/time ]] || missing+=(time)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]} > 0)); then
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRAX_BUILD_TESTS=OFF -DBRAX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target brax_client brax_server pack_bench >/dev/null

source scripts/lib/server.sh
state=$(mktemp -d)
trap 'stop_server; rm -rf "$state"' EXIT
# The artifact: ARTIFACT_BYTES of random data (default 12 MB, a large program).
artifact_bytes=${ARTIFACT_BYTES:-12000000}
start_server "$build/brax_server" "$state" --quiet \
  --build-shell "mkdir -p target/release && head -c $artifact_bytes /dev/urandom > target/release/app && chmod +x target/release/app"

archive_size=$(cd "$project" && zip -r -6 -q - . -x 'target/*' | wc -c)
largest=$(find "$project" -path "$project/target" -prune -o -type f -printf '%s\n' | sort -n | tail -1)
echo "project: $project (zip -6 archive about $archive_size bytes, largest file $largest bytes)"

echo "== brax_client.exe (user s, system s, peak KiB)"
for _ in 1 2 3; do
  rm -rf "$project/target/release"
  (cd "$project" && /usr/bin/time -f '%U %S %M' "$root/$build/brax_client.exe" >/dev/null) 2>&1 | tail -1
done

echo "== zip -r -6 | base64 | curl, upload only (user s, system s, peak KiB of the largest process)"
for _ in 1 2 3; do
  (cd "$project" && /usr/bin/time -f '%U %S %M' sh -c \
    '{ printf "{\"name\":\"bench\", \"zip\":\""; zip -r -6 -q - . -x "target/*" | base64 -w0; printf "\"}"; } |
     curl -s --cacert "$SSL_CERT_FILE" -H "Content-Type: application/json" --data-binary @- \
       "https://localhost:$BRAX_SERVER_PORT/compile" >/dev/null') 2>&1 | tail -1
done

echo "== packing floor: read + libdeflate level 6"
(cd "$project" && BRAX_BENCH_PROJECT=$project /usr/bin/time -f '%U %S %M' "$root/$build/bench/pack_bench" 2>&1 | tail -4)
