#!/usr/bin/env bash
# What floods of clients cost brax_server (Release, on loopback), one fresh
# server per flood, with its peak memory (VmHWM from /proc) and the latency
# of an unrelated /status (curl's time_total, SAMPLES of them) while the
# flood is held:
#   - polls:  COUNT /status requests of a job whose log holds 8 MiB, each on
#     a connection of its own, replies left unread (bench/flood.py);
#   - bodies: 24 connections, each declaring a 256 MiB /compile body and
#     sending all but its last MiB (bench/flood.py), with the default
#     --max-body-memory (256M);
#   - clients: CLIENTS brax_client.exe runs of examples/hello at once,
#     against a server whose queue holds them all (Debian's cargo, builds
#     sandboxed as the defaults say, so as root): every run must succeed;
#     the wall time of the last one against one warm build alone.
# Usage: bench/floods.sh [COUNT [CLIENTS [SAMPLES]]]   (default 400 50 20)
# BUILD names a build directory to take the programs from (default a
# Release build in build/release).
set -euo pipefail
count=${1:-400}
clients=${2:-50}
samples=${3:-20}
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD:-build/release}
export PATH=/usr/bin:$PATH

source scripts/lib/server.sh
if [[ -z ${BUILD:-} ]]; then build_release_programs "$build"; fi
client=$root/$build/brax_client.exe
work=$(mktemp -d)
flood_pid=
cleanup() {
  [[ -z $flood_pid ]] || kill "$flood_pid" 2>/dev/null || true
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$SERVER_PID/status"; }
# post PATH BODY: the reply's body.
post() {
  curl -sS --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -d "$2" "https://localhost:$SERVER_PORT$1"
}
# submit [talk]: queues a project (with a file "talk" when asked) for the
# server's --build-shell and waits for it to finish; prints its id.
submit() {
  python3 - "$work/project.zip" "${1:-}" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('Cargo.toml', '[package]\nname = "flood"\n')
    if sys.argv[2]:
        z.writestr('talk', '')
PY
  local id status
  id=$(post /compile "{\"name\":\"flood\",\"zip\":\"$(base64 -w0 "$work/project.zip")\"}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
  for _ in $(seq 600); do
    status=$(post /status "{\"id\":\"$id\"}" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["status"])')
    [[ $status == finished || $status == error ]] && break
    sleep 0.2
  done
  [[ $status == finished ]] || { echo "job $id: $status" >&2; exit 1; }
  echo "$id"
}
# latencies ID: SAMPLES /status of ID in turn; prints median and max (s).
latencies() {
  for _ in $(seq "$samples"); do
    curl -sS -o /dev/null -w '%{time_total}\n' --cacert "$SSL_CERT_FILE" \
      -H 'Content-Type: application/json' -d "{\"id\":\"$1\"}" \
      "https://localhost:$SERVER_PORT/status"
  done | sort -n | awk '{ t[NR] = $1 } END {
    printf "median %.3f s, max %.3f s", t[int((NR + 1) / 2)], t[NR] }'
}
# flood ARGS...: starts bench/flood.py and waits for its "ready" line.
flood() {
  mkfifo "$work/hold"
  python3 bench/flood.py "$SERVER_PORT" "$SSL_CERT_FILE" "$@" \
    <"$work/hold" >"$work/flood.out" 2>"$work/flood.err" &
  flood_pid=$!
  exec 3>"$work/hold"
  for _ in $(seq 3000); do
    grep -q '^ready' "$work/flood.out" && return
    kill -0 "$flood_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/flood.err" >&2
  exit 1
}
end_flood() {
  exec 3>&-
  wait "$flood_pid" 2>/dev/null || true
  flood_pid=
  rm -f "$work/hold"
}

echo "== poll flood: $count unread /status of an 8 MiB log"
mkdir "$work/polls"
start_server "$build/brax_server" "$work/polls" --quiet --sandbox none \
  --build-shell 'if [ -f talk ]; then head -c 6400000 /dev/urandom | base64; fi; mkdir -p target/release; echo ok > target/release/app; chmod 755 target/release/app'
long=$(submit talk)
other=$(submit)
echo "idle: VmRSS $(kib VmRSS) KiB; unrelated /status $(latencies "$other")"
started=$(date +%s.%N)
flood polls "$count" "$long"
echo "flood sent in $(python3 -c "import time; print('%.1f' % (time.time() - $started))") s"
echo "held: unrelated /status $(latencies "$other"); VmRSS $(kib VmRSS) KiB, VmHWM $(kib VmHWM) KiB"
end_flood
stop_server

echo
echo "== fat-body flood: 24 connections x 256 MiB declared"
mkdir "$work/bodies"
start_server "$build/brax_server" "$work/bodies" --quiet --sandbox none \
  --build-shell 'mkdir -p target/release; echo ok > target/release/app; chmod 755 target/release/app'
other=$(submit)
echo "idle: VmRSS $(kib VmRSS) KiB; unrelated /status $(latencies "$other")"
flood bodies 24 $((256 << 20))
echo "answered before their bodies: $(cut -d' ' -f2- "$work/flood.out")"
echo "held: unrelated /status $(latencies "$other"); VmRSS $(kib VmRSS) KiB, VmHWM $(kib VmHWM) KiB"
end_flood
stop_server

echo
echo "== $clients clients building examples/hello at once"
mkdir "$work/clients"
start_server "$build/brax_server" "$work/clients" --quiet \
  --cargo /usr/bin/cargo --max-queued "$clients" --max-jobs $((2 * clients)) \
  --client-queue "$clients" --client-jobs $((2 * clients))
for i in $(seq 0 "$clients"); do
  mkdir "$work/hello-$i"
  cp -r examples/hello/. "$work/hello-$i"
  rm -rf "$work/hello-$i/target"
done
# One run first: the build cache is warm for all that follow.
(cd "$work/hello-0" && "$client" >/dev/null 2>&1)
rm -rf "$work/hello-0/target"
one=$( { /usr/bin/time -f '%e' sh -c "cd '$work/hello-0' && '$client' >/dev/null 2>&1"; } 2>&1 | tail -1)
started=$(date +%s.%N)
runs=()
for i in $(seq 1 "$clients"); do
  (
    cd "$work/hello-$i"
    if "$client" >client.log 2>&1 && ./target/release/hello >/dev/null; then
      python3 -c "import time; print('%.2f' % (time.time() - $started))" >done
    else
      echo failed >done
    fi
  ) &
  runs+=($!)
done
wait "${runs[@]}"
failed=$(grep -l failed "$work"/hello-*/done | wc -l || true)
last=$(cat "$work"/hello-*/done | grep -v failed | sort -n | tail -1)
echo "one warm build alone: $one s; $clients at once: $((clients - failed)) succeeded, $failed failed; the last done after $last s; server VmHWM $(kib VmHWM) KiB"
