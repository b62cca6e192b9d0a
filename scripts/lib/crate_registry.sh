# A crates registry on loopback for the scripts that need one (scripts/demo.sh,
# bench/crate_intake.sh): tests/support/crate_registry.py serving the given
# crates over HTTPS with a CA made here. Source it, then:
#   start_crate_registry WORK_DIR [--debian SRC | --crate FILE]...
# makes WORK_DIR/ca.pem and the registry's certificate for 127.0.0.1, packs
# the crates, serves them and sets REGISTRY_INDEX (its sparse index URL),
# REGISTRY_CA and REGISTRY_PID.
#   lock_against_registry PROJECT_DIR
# writes PROJECT_DIR/Cargo.lock with Debian's cargo against the registry
# standing in for crates.io, as a user's lock from crates.io would read.
#   cargo_config_for_registry FILE
# writes a cargo configuration that replaces crates.io with the registry.
# stop_crate_registry ends it (safe to call twice).

start_crate_registry() {
  local work=$1
  shift
  mkdir -p "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 -subj /CN=registry-ca \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/registry.key" -out "$work/registry.csr" \
    -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$work/registry.csr" -CA "$work/ca.pem" \
    -CAkey "$work/ca.key" -CAcreateserial -out "$work/registry.crt" -days 1 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') 2>/dev/null
  python3 tests/support/crate_registry.py make "$work/registry" "$@" >/dev/null
  python3 tests/support/crate_registry.py serve "$work/registry" \
    --cert "$work/registry.crt" --key "$work/registry.key" \
    >"$work/serve.out" 2>&1 &
  REGISTRY_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q '^port ' "$work/serve.out" 2>/dev/null && break
    sleep 0.1
  done
  local port
  port=$(sed -n 's/^port //p' "$work/serve.out")
  if [[ -z $port ]]; then
    cat "$work/serve.out" >&2
    echo "the crates registry did not start" >&2
    return 1
  fi
  REGISTRY_INDEX="https://127.0.0.1:$port/index/"
  REGISTRY_CA=$work/ca.pem
}

cargo_config_for_registry() {
  cat >"$1" <<CONFIG
[source.crates-io]
replace-with = "fixture"
[source.fixture]
registry = "sparse+$REGISTRY_INDEX"
CONFIG
}

lock_against_registry() {
  local project=$1 home
  home=$(mktemp -d)
  cargo_config_for_registry "$home/config.toml"
  (cd "$project" && CARGO_HOME=$home CARGO_HTTP_CAINFO=$REGISTRY_CA \
    /usr/bin/cargo generate-lockfile -q)
  rm -rf "$home"
}

stop_crate_registry() {
  if [[ -n ${REGISTRY_PID:-} ]]; then
    kill "$REGISTRY_PID" 2>/dev/null || true
    wait "$REGISTRY_PID" 2>/dev/null || true
    REGISTRY_PID=
  fi
}
