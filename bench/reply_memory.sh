#!/usr/bin/env bash
# Peak memory of brax_client.exe while it reads a reply body near its limit
# (BRAX_MAX_REPLY_BYTES), against a scripted HTTPS server on loopback:
#   - endless:  a body without length that never ends, until the limit stops
#     the run (a broken server or proxy);
#   - chunked:  the same in chunked framing;
#   - download: artifacts whose reply body is just below the limit, decoded
#     and handed to the unpacker (which refuses them: they are no archive).
# Prints the client's peak resident set (/usr/bin/time) beside the limit.
# Usage: bench/reply_memory.sh [LIMIT]   (default 1G; K, M or G suffix)
# JOBS sets the build's parallel jobs (default 2).
set -euo pipefail
limit=${1:-1G}
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/bench
[[ -x /usr/bin/time ]] || {
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends time >/dev/null
}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBRAX_BUILD_TESTS=OFF -DBRAX_BUILD_SERVER=OFF >/dev/null
cmake --build "$build" --target brax_client -j "${JOBS:-2}" >/dev/null

work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill $server_pid 2>/dev/null; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/project/src"
printf '[package]\nname = "bench"\n' >"$work/project/Cargo.toml"
printf 'fn main() {}\n' >"$work/project/src/main.rs"
limit_bytes=$(python3 -c "import sys; t=sys.argv[1]; s={'K':10,'M':20,'G':30}.get(t[-1],0); print(int(t[:-1] if s else t) << s)" "$limit")

cat >"$work/server.py" <<'PY'
import base64, os, socket, ssl, sys
mode, limit, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(directory, 'cert.pem'),
                        os.path.join(directory, 'key.pem'))
listener = socket.create_server(('127.0.0.1', 0))
print(listener.getsockname()[1], flush=True)

def json_reply(body):
    return b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s' % (len(body), body)

piece = b'x' * 65536
chunk = b'10000\r\n' + piece + b'\r\n'
while True:
    raw, _ = listener.accept()
    with context.wrap_socket(raw, server_side=True) as tls:
        request = b''
        while b'\r\n\r\n' not in request:
            request += tls.recv(65536)
        head, _, body = request.partition(b'\r\n\r\n')
        length = int(head.split(b'Content-Length: ')[1].split(b'\r\n')[0])
        while len(body) < length:
            body += tls.recv(65536)
        path = head.split(b' ')[1]
        try:
            if mode == 'download' and path == b'/compile':
                tls.sendall(json_reply(b'{"id":"1"}'))
            elif mode == 'download' and path == b'/status':
                tls.sendall(json_reply(b'{"status":"finished","log":""}'))
            elif mode == 'download':
                text = base64.b64encode(os.urandom((limit - 16) // 4 * 3))
                tls.sendall(json_reply(b'{"zip":"' + text + b'"}'))
            elif mode == 'endless':
                tls.sendall(b'HTTP/1.1 200 OK\r\n\r\n')
                while True: tls.sendall(piece)
            else:
                tls.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n')
                while True: tls.sendall(chunk)
        except OSError:
            pass
PY

echo "limit: $limit ($limit_bytes bytes)"
echo "mode      peak KiB   peak / limit   end of the run"
for mode in endless chunked download; do
  : >"$work/port"
  python3 "$work/server.py" "$mode" "$limit_bytes" "$work" >"$work/port" &
  server_pid=$!
  until [[ -s $work/port ]]; do sleep 0.1; done
  port=$(head -1 "$work/port")
  peak=$(cd "$work/project" &&
    SSL_CERT_FILE="$work/cert.pem" BRAX_SERVER_HOST=localhost \
    BRAX_SERVER_PORT=$port BRAX_MAX_REPLY_BYTES=$limit \
    /usr/bin/time -f '%M' "$root/$build/brax_client.exe" 2>"$work/err" >"$work/out" || true
    tail -1 "$work/err")
  # How the run ended: the client's report, or its last line of output.
  end=$(grep -m1 '^brax_client:' "$work/err" || tail -1 "$work/out")
  printf '%-9s %9s   %12s   %s\n' "$mode" "$peak" \
    "$(python3 -c "print('%.3f' % ($peak * 1024 / $limit_bytes))")" "${end:0:70}"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
