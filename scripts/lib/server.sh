# Starting brax_server on loopback for the scripts that need a running one
# (scripts/demo.sh, bench/whole_run.sh). Source it, then:
#   start_server BINARY STATE_DIR [SERVER OPTIONS...]
# starts BINARY on 127.0.0.1 with port 0 (the server picks a free one) and
# STATE_DIR for its state, waits up to 30 s for its "listening" line and sets
# SERVER_PID, SERVER_PORT and SERVER_LOG (STATE_DIR/server.log); it exports
# SSL_CERT_FILE, BRAX_SERVER_HOST and BRAX_SERVER_PORT for the client. A
# server that ends or stays silent fails the script with its log.
# stop_server ends it (safe to call twice, e.g. from an EXIT trap).
# build_release_programs BUILD_DIR configures and builds the optimised client
# and server there (no tests) and sets CLIENT to the client's path.

build_release_programs() {
  local build_dir=$1
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBRAX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target brax_client brax_server >/dev/null
  CLIENT=$(pwd)/$build_dir/brax_client.exe
}

start_server() {
  local binary=$1 state_dir=$2
  shift 2
  SERVER_LOG=$state_dir/server.log
  "$binary" --host 127.0.0.1 --port 0 --state-dir "$state_dir" "$@" \
    >"$SERVER_LOG" 2>&1 &
  SERVER_PID=$!
  SERVER_PORT=
  local _
  for _ in $(seq 300); do
    SERVER_PORT=$(sed -n 's|^brax_server listening on https://127.0.0.1:\([0-9]*\) .*|\1|p' "$SERVER_LOG")
    [[ -n $SERVER_PORT ]] && break
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
      cat "$SERVER_LOG" >&2
      echo "brax_server ended before it listened" >&2
      SERVER_PID=
      return 1
    fi
    sleep 0.1
  done
  if [[ -z $SERVER_PORT ]]; then
    cat "$SERVER_LOG" >&2
    echo "brax_server did not start listening within 30 s" >&2
    stop_server
    return 1
  fi
  export SSL_CERT_FILE=$state_dir/tls/ca.pem
  export BRAX_SERVER_HOST=localhost BRAX_SERVER_PORT=$SERVER_PORT
}

stop_server() {
  if [[ -n ${SERVER_PID:-} ]]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}
