#!/usr/bin/env bash
# How long a build waits before it starts: from the moment its upload is sent
# to the moment the build command runs, for the local executor and for Slurm,
# over JOBS jobs one after another (median, minimum, maximum).
#
#   bench/executor_wait.sh [SERVER [JOBS]]
#
# SERVER defaults to build/release/brax_server, JOBS to 20. The Slurm figures
# need SLURM_CONF (scripts/slurm-local.sh start prints it).
set -euo pipefail
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/release/brax_server}")
jobs=${2:-20}
[[ -n "${SLURM_CONF:-}" ]] || { echo "SLURM_CONF is not set" >&2; exit 2; }

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/project"
printf '[package]\nname = "wait"\n' >"$work/project/Cargo.toml"
(cd "$work/project" && zip -qr "$work/project.zip" .)

# The build's first act is to print the time it started, in nanoseconds.
build='echo START $(date +%s%N); mkdir -p target/release; echo x > target/release/app; chmod 755 target/release/app'

for executor in local slurm; do
  state=$work/state-$executor
  "$server" --port 0 --quiet --state-dir "$state" --executor "$executor" \
    --slurm-cpus 1 --slurm-mem 256M --build-shell "$build" >"$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$work/server.out" && break
    sleep 0.1
  done
  port=$(sed -n 's/.*https:\/\/127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/server.out")
  python3 - "$port" "$state/tls/ca.pem" "$work/project.zip" "$jobs" "$executor" <<'EOF'
import base64, http.client, json, re, ssl, statistics, sys, time

port, ca, archive, jobs, executor = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
context = ssl.create_default_context(cafile=ca)
body = json.dumps({"name": "wait", "zip": base64.b64encode(open(archive, "rb").read()).decode()})

def post(path, data):
    connection = http.client.HTTPSConnection("localhost", int(port), context=context)
    connection.request("POST", path, data, {"Content-Type": "application/json"})
    reply = json.loads(connection.getresponse().read())
    connection.close()
    return reply

waits = []
for _ in range(jobs):
    sent = time.time_ns()
    job = post("/compile", body)["id"]
    while True:
        status = post("/status", json.dumps({"id": job}))
        if status["status"] in ("finished", "error"):
            break
        time.sleep(0.05)
    log = base64.b64decode(status["log"]).decode()
    started = int(re.search(r"^START ([0-9]+)$", log, re.M).group(1))
    waits.append((started - sent) / 1e6)
    post("/download", json.dumps({"id": job}))
print(f"{executor:6} wait before the build starts over {jobs} jobs: "
      f"median {statistics.median(waits):.0f} ms, "
      f"min {min(waits):.0f} ms, max {max(waits):.0f} ms")
EOF
  kill "$pid"
  wait "$pid" || true
done
