#!/usr/bin/env bash
# The board's -sys crates, remote cross build against local native build,
# side by side, one cold run each: for a project on libz-sys, one on
# openssl-sys, one on libsqlite3-sys and one compiling C with cc, the time
# brax_server --target armv7-unknown-linux-gnueabihf takes (its log line
# "build succeeded: ... (N s)", and the client's wall time) and the time a
# local `cargo build --release` for the host takes on the same machine, each
# with an empty target directory and the same Debian crates.
# Usage: bench/sys_crates.sh [BUILD_DIR]   (default build/quick; it needs
# brax_server and brax_client.exe built there, and install-deps.sh --armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/quick}
cargo=/usr/bin/cargo
crates=/usr/share/cargo/registry
export PATH="/usr/bin:$PATH"

source scripts/lib/server.sh
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT
mkdir -p "$work/state" "$work/home"
start_server "$build/brax_server" "$work/state" --quiet --cargo "$cargo" \
  --crates-dir "$crates" --target armv7-unknown-linux-gnueabihf
printf '[source.crates-io]\nreplace-with = "local"\n[source.local]\ndirectory = "%s"\n' \
  "$crates" >"$work/home/config.toml"

# project NAME DEPENDENCIES BUILD_DEPENDENCIES MAIN: writes $work/src/NAME.
project() {
  local dir=$work/src/$1
  mkdir -p "$dir/src"
  printf '[package]\nname = "%s"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\n%s\n[build-dependencies]\n%s\n' \
    "$1" "$2" "$3" >"$dir/Cargo.toml"
  printf '%s\n' "$4" >"$dir/src/main.rs"
}
project zlib-crc 'libz-sys = "1"' '' \
  'fn main() { println!("{}", unsafe { libz_sys::crc32(0, b"brax".as_ptr(), 4) }); }'
project openssl-sha 'openssl-sys = "0.9"' '' \
  'fn main() { let mut d = [0u8; 32]; unsafe { openssl_sys::SHA256(b"brax".as_ptr(), 4, d.as_mut_ptr()) }; println!("{:?}", d); }'
project sqlite-version 'libsqlite3-sys = "0.25"' '' \
  'fn main() { println!("{}", unsafe { libsqlite3_sys::sqlite3_libversion_number() }); }'
project c-answer '' 'cc = "1"' \
  'extern "C" { fn brax_answer(a: i32, b: i32) -> i32; } fn main() { println!("{}", unsafe { brax_answer(6, 7) }); }'
printf 'int brax_answer(int a, int b) { return a * b; }\n' \
  >"$work/src/c-answer/src/answer.c"
printf 'fn main() { cc::Build::new().file("src/answer.c").compile("answer"); }\n' \
  >"$work/src/c-answer/build.rs"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

printf '%-16s %12s %12s %12s\n' project "remote srv s" "remote cli s" "local s"
for name in zlib-crc openssl-sha sqlite-version c-answer; do
  rm -rf "$work/remote" "$work/local"
  cp -r "$work/src/$name" "$work/remote"
  cp -r "$work/src/$name" "$work/local"
  start=$(now)
  out=$(cd "$work/remote" && "$root/$build/brax_client.exe")
  end=$(now)
  server=$(sed -n 's/.*build succeeded: .*(\([0-9.]*\) s)$/\1/p' <<<"$out")
  [[ -n $server ]] || { echo "$out" >&2; exit 1; }
  client=$(elapsed "$start" "$end")
  start=$(now)
  (cd "$work/local" && CARGO_HOME="$work/home" RUSTC=/usr/bin/rustc \
    "$cargo" build --release --offline -q)
  end=$(now)
  printf '%-16s %12s %12s %12s\n' "$name" "$server" "$client" \
    "$(elapsed "$start" "$end")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
