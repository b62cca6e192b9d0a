#!/usr/bin/env bash
# What hostile clients cost brax_server (Release, on loopback, sandboxed
# builds with Debian's cargo), one fresh server per attack:
#   - peak memory of the server process (VmHWM from /proc/PID/status) when it
#     has just started, after each body attack, and after an ordinary run of
#     brax_client.exe on examples/hello that follows the attack, with the
#     attack's reply status and the server's log line for it;
#   - the wall time of that ordinary run (hyperfine), without and with
#     COUNT slowloris connections held open (bench/slowloris.py), and the
#     server's memory while they are held.
# The body attacks: a chunked /compile body of 1 GiB (over the default
# --max-body of 256M, expect 413), 200 MiB of JSON array items (400), an
# upload whose entries overlap (400), an upload of 200,000 empty files
# (413 at the default --max-entries). Made with curl, python3 and
# tests/support/hostile_zip.py. As root (builds run as the build user).
# Usage: bench/server_attacks.sh [RUNS [COUNT]]   (default 5 runs, 1000
# connections)
set -euo pipefail
runs=${1:-5}
count=${2:-1000}
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/release
export PATH=/usr/bin:$PATH

scripts/install-deps.sh
missing=()
[[ -x /usr/bin/time ]] || missing+=(time)
command -v curl >/dev/null || missing+=(curl)
command -v hyperfine >/dev/null || missing+=(hyperfine)
if ((${#missing[@]} > 0)); then
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
source scripts/lib/server.sh
build_release_programs "$build"
client=$CLIENT
work=$(mktemp -d)
slowloris_pid=
cleanup() {
  [[ -z $slowloris_pid ]] || kill "$slowloris_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$work/hello"
cp -r examples/hello/. "$work/hello"
rm -rf "$work/hello/target"

# The attacks' bodies, made before any server runs.
json_body() { # ZIP_FILE: a /compile body carrying it
  printf '{"name":"x", "zip":"'
  base64 -w0 "$1"
  printf '"}'
}
python3 tests/support/hostile_zip.py overlap "$work/overlap.zip"
json_body "$work/overlap.zip" >"$work/overlap.json"
python3 tests/support/hostile_zip.py entries 200000 "$work/entries.zip"
json_body "$work/entries.zip" >"$work/entries.json"
python3 -c '
import sys
size = 200 << 20
with open(sys.argv[1], "wb") as out:
    out.write(b"{\"name\":\"x\", \"zip\":[")
    out.write(b"1," * (size // 2))
    out.write(b"1]}")
' "$work/items.json"

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$SERVER_PID/status"; }
# post ARGS...: POSTs to /compile with curl, ARGS giving the body; prints the
# status (000 when no reply came).
post() {
  curl -sS -o "$work/reply" -w '%{http_code}' --cacert "$SSL_CERT_FILE" \
    -H 'Content-Type: application/json' -H 'Expect:' -X POST "$@" \
    "https://localhost:$SERVER_PORT/compile" 2>"$work/curl.err" || true
}
attack_none() { echo "-"; }
attack_chunked() {
  # The server stops reading part way: the writer's SIGPIPE is expected.
  { printf '{"name":"x", "zip":"'; head -c 1G /dev/zero | tr '\0' A; printf '"}'; } 2>/dev/null |
    post -T - || true
}
attack_json() { post -T "$work/items.json"; }
attack_overlap() { post -T "$work/overlap.json"; }
attack_entries() { post -T "$work/entries.json"; }
# An ordinary run: the client builds the project through the server; fails
# the script when no working program comes back.
ordinary_run() {
  rm -rf "$work/hello/target"
  (cd "$work/hello" && "$client" >"$work/client.log") ||
    { cat "$work/client.log" "$SERVER_LOG"; exit 1; }
  "$work/hello/target/release/hello" >/dev/null
}

echo "== peak memory of the server (VmHWM, KiB), one fresh server per attack"
printf '%-8s %7s %8s %8s %12s  %s\n' attack status started attacked "after a run" \
  "server's log line"
for attack in none chunked json overlap entries; do
  mkdir "$work/state-$attack"
  start_server "$build/brax_server" "$work/state-$attack" --cargo /usr/bin/cargo
  started=$(kib VmHWM)
  status=$(attack_$attack)
  attacked=$(kib VmHWM)
  ordinary_run
  after=$(kib VmHWM)
  # A refusal while reading has a line of its own; one of the route's, its
  # request line.
  line=$(grep -m1 -E '^refused|^POST /compile [45]' "$SERVER_LOG" | cut -c1-110 || true)
  printf '%-8s %7s %8s %8s %12s  %s\n' "$attack" "$status" "$started" \
    "$attacked" "$after" "${line:--}"
  stop_server
done

echo
echo "== an ordinary run (s), without and with $count slowloris connections"
# Time-outs long enough that every connection is still held while the runs
# go on: the worst case, an attacker that needs no reconnecting.
mkdir "$work/state-slowloris"
start_server "$build/brax_server" "$work/state-slowloris" --quiet \
  --cargo /usr/bin/cargo --handshake-timeout 900 --header-timeout 900
ordinary_run # cold build: the cache is warm for the timed runs
timed_runs() { # NAME
  hyperfine --style none --runs "$runs" --warmup 1 \
    --prepare "rm -rf '$work/hello/target'" \
    --export-json "$work/$1.json" "cd '$work/hello' && '$client' >/dev/null" \
    >/dev/null
  python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("%-10s mean %.3f s  sd %.3f  min %.3f  max %.3f  (%d runs)" % (
    sys.argv[2], r["mean"], r["stddev"] or 0, r["min"], r["max"],
    len(r["times"])))
' "$work/$1.json" "$1"
}
timed_runs normal
rss_before=$(kib VmRSS)
hwm_before=$(kib VmHWM)
mkfifo "$work/hold"
python3 bench/slowloris.py "$SERVER_PORT" "$SSL_CERT_FILE" "$count" 600 \
  <"$work/hold" >"$work/slowloris.out" 2>"$work/slowloris.err" &
slowloris_pid=$!
exec 3>"$work/hold"
for _ in $(seq 600); do
  grep -q '^ready' "$work/slowloris.out" && break
  sleep 0.1
done
grep '^ready' "$work/slowloris.out" || { cat "$work/slowloris.err"; exit 1; }
open=$(($(ls "/proc/$SERVER_PID/fd" | wc -l)))
timed_runs slowloris
echo "server: $open descriptors open while held; VmRSS $rss_before -> $(kib VmRSS) KiB, VmHWM $hwm_before -> $(kib VmHWM) KiB"
exec 3>&-
wait "$slowloris_pid" || true
slowloris_pid=
cat "$work/slowloris.out" | grep -v '^ready'
