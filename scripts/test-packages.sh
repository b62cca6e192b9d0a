#!/usr/bin/env bash
# Makes the Debian packages (scripts/package.sh) and tests them as a user
# would meet them, on this machine, as root: the manual pages render without
# warnings, lintian passes, the amd64 packages install with dpkg -i (and
# apt-get -f install for what they depend on), the installed brax_server runs
# as its system user with the packaged settings, and the installed
# brax_client.exe builds examples/hello through it. The armhf client is
# checked by its control file and contents, then installed in place of the
# amd64 one and run the same way under qemu-user. Everything is purged at the
# end. Usage: scripts/test-packages.sh [--no-build] (reuse build/packages/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

TOOLS=(lintian man-db groff-base adduser qemu-user-static file)
now() { date +%s; }
step_start=$(now)
step() {
  local t
  t=$(now)
  echo "packages: $1 took $((t - step_start)) s"
  step_start=$t
}
fail() {
  echo "packages: FAILED: $*" >&2
  exit 1
}

missing=()
for package in "${TOOLS[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
    grep -q 'install ok installed' || missing+=("$package")
done
# The server builds with Debian's cargo; cargo-web is the newer one.
[[ -x /usr/bin/cargo ]] || missing+=(cargo-web)
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -qq -o DPkg::Lock::Timeout=900 update
  apt-get -qq -o DPkg::Lock::Timeout=900 install -y --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
step "install step"

[[ "${1:-}" == "--no-build" ]] || scripts/package.sh
step "package step"
client_deb=$(echo build/packages/brax-client_*_amd64.deb)
server_deb=$(echo build/packages/brax-server_*_amd64.deb)
armhf_deb=$(echo build/packages/brax-client_*_armhf.deb)
for deb in "$client_deb" "$server_deb" "$armhf_deb"; do
  [[ -f "$deb" ]] || fail "$deb was not made"
done

# Manual pages: the sources as they are kept, then as installed below.
for page in man/*.[18]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "man --warnings $page: $warnings"
  warnings=$(groff -ww -man -z "$page" 2>&1)
  [[ -z "$warnings" ]] || fail "groff -ww $page: $warnings"
done
step "manual page check"

# Errors and warnings fail; informational findings are shown. Findings that
# stay are overridden, with the reason, in packaging/deb/*.lintian-overrides.
lintian --fail-on error,warning --display-info --pedantic \
  build/packages/*.deb || fail "lintian"
step "lintian"

# The armhf client: its control file and its contents.
[[ $(dpkg-deb -f "$armhf_deb" Architecture) == armhf ]] ||
  fail "$armhf_deb: architecture is not armhf"
armhf_depends=$(dpkg-deb -f "$armhf_deb" Depends)
# Names without versions, one a line.
armhf_names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$armhf_depends")
for library in libc6 libssl3 libstdc++6 zlib1g libzstd1 libdeflate0; do
  grep -Fqx "$library" <<<"$armhf_names" ||
    fail "$armhf_deb: Depends lacks $library: $armhf_depends"
done
armhf_files=$(dpkg-deb -c "$armhf_deb" | awk '{print $6}' | sort)
expected_files="./usr/bin/brax_client.exe
./usr/share/doc/brax-client/changelog.Debian.gz
./usr/share/doc/brax-client/copyright
./usr/share/lintian/overrides/brax-client
./usr/share/man/man1/brax_client.exe.1.gz"
[[ $(grep -v '/$' <<<"$armhf_files") == "$expected_files" ]] ||
  fail "$armhf_deb: unexpected contents: $armhf_files"
scratch=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  dpkg --purge brax-client brax-server >/dev/null 2>&1 || true
}
trap cleanup EXIT
dpkg-deb -x "$armhf_deb" "$scratch/armhf"
file -b "$scratch/armhf/usr/bin/brax_client.exe" | grep -q 'ARM, EABI5' ||
  fail "$armhf_deb: brax_client.exe is not a 32-bit ARM program"
step "armhf package check"

# Installing: dpkg -i, then apt-get -f install for any dependency missing.
dpkg --purge brax-client brax-server >/dev/null 2>&1 || true
if ! dpkg -i "$client_deb" "$server_deb"; then
  DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=900 \
    -f install -y >/dev/null
fi
for package in brax-client brax-server; do
  dpkg-query -W -f='${Status}' "$package" | grep -q 'install ok installed' ||
    fail "$package is not installed"
done
for user in brax-server brax-build-1 brax-build-8; do
  getent passwd "$user" >/dev/null || fail "the install made no user $user"
done
[[ $(stat -c '%U %a' /var/lib/brax-server) == "brax-server 700" ]] ||
  fail "/var/lib/brax-server: $(stat -c '%U %a' /var/lib/brax-server)"
for page in brax_client.exe brax_server; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "installed man page $page: $warnings"
done
if command -v systemd-analyze >/dev/null; then
  # Unknown settings are only reported, not failed: any report fails here.
  report=$(systemd-analyze verify /lib/systemd/system/brax-server.service 2>&1) &&
    [[ -z "$report" ]] || fail "systemd-analyze verify brax-server.service: $report"
fi
step "install"

# The server as the unit starts it: its own user, the settings file, the
# state directory, systemd's plain environment; on a free port.
grep -q '^ExecStart=/usr/bin/brax_server --state-dir /var/lib/brax-server --publish-ca /etc/brax-server/ca.pem --publish-signing-key /etc/brax-server/signing.pub \$BRAX_SERVER_OPTIONS$' \
  /lib/systemd/system/brax-server.service || fail "unexpected ExecStart"
BRAX_SERVER_OPTIONS=$(. /etc/default/brax-server && echo "$BRAX_SERVER_OPTIONS")
server_log=$scratch/server.log
# shellcheck disable=SC2086 # split into words as systemd does
runuser -u brax-server -- env -i PATH=/usr/local/bin:/usr/bin:/bin \
  HOME=/var/lib/brax-server LANG=C.UTF-8 \
  /usr/bin/brax_server --state-dir /var/lib/brax-server \
  --publish-ca /etc/brax-server/ca.pem \
  --publish-signing-key /etc/brax-server/signing.pub \
  $BRAX_SERVER_OPTIONS --port 0 >"$server_log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's|^brax_server listening on https://[^ ]*:\([0-9]*\) .*|\1|p' "$server_log")
  [[ -n "$port" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_log"; fail "brax_server ended"; }
  sleep 0.1
done
[[ -n "$port" ]] || { cat "$server_log"; fail "brax_server did not listen"; }
# Clients that are not the service user read the CA where it is published.
runuser -u nobody -- cat /etc/brax-server/ca.pem |
  cmp -s - /var/lib/brax-server/tls/ca.pem ||
  fail "the CA is not published readable at /etc/brax-server/ca.pem"
runuser -u nobody -- cat /etc/brax-server/signing.pub |
  cmp -s - /var/lib/brax-server/signing/signing.pub ||
  fail "the signing key is not published readable at /etc/brax-server/signing.pub"
step "server start"

# run_client NAME COMMAND...: builds a fresh copy of examples/hello with the
# given client and runs what came back.
run_client() {
  local name=$1
  shift
  local project=$scratch/$name
  rm -rf "$project"
  cp -r examples/hello "$project"
  rm -rf "$project/target"
  (cd "$project" &&
    env BRAX_SERVER_HOST=localhost BRAX_SERVER_PORT="$port" \
      SSL_CERT_FILE=/etc/brax-server/ca.pem "$@" >"$scratch/$name.log") ||
    { cat "$scratch/$name.log" "$server_log"; fail "$name client run"; }
  "$project/target/release/hello" >/dev/null ||
    fail "$name: target/release/hello does not run"
}
run_client amd64 /usr/bin/brax_client.exe
# The build's signed record came with it, and checks out with the published
# key.
/usr/bin/brax_server verify-provenance \
  "$scratch/amd64/target/release/hello.intoto.jsonl" \
  "$scratch/amd64/target/release/hello" \
  --key /etc/brax-server/signing.pub >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log"; fail "verify-provenance of the amd64 build"; }
step "amd64 client run"

# The armhf client in place of the amd64 one: dpkg accepts it only if its
# Depends name armhf packages that are installed.
dpkg --purge brax-client >/dev/null
dpkg -i "$armhf_deb" >/dev/null || fail "dpkg -i $armhf_deb"
[[ $(dpkg-query -W -f='${Architecture}' brax-client) == armhf ]] ||
  fail "brax-client:armhf is not installed"
run_client armhf /usr/bin/qemu-arm-static /usr/bin/brax_client.exe
step "armhf client run"

kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
dpkg --purge brax-client brax-server >/dev/null
[[ ! -e /var/lib/brax-server ]] || fail "purge left /var/lib/brax-server"
[[ ! -e /usr/bin/brax_server ]] || fail "purge left /usr/bin/brax_server"
step "purge"
echo "packages: all checks passed"
cd "$root"
