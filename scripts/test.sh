#!/usr/bin/env bash
# Every test lane, in the order CI runs them: the sanitized native suite, the
# suite cross-built for armhf under qemu-user, the Debian packages installed
# and used, and every parser of outside input under libFuzzer for a minute.
# Each lane installs what it needs and prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every build the lanes configure treats compiler warnings as errors.
export BRAX_WERROR=ON

lane() {
  local start=$SECONDS
  echo "=== lane: $*"
  "$@"
  echo "=== lane done in $((SECONDS - start)) s: $*"
}
lane scripts/test-native.sh
lane scripts/test-armhf.sh
lane scripts/test-packages.sh
lane scripts/fuzz.sh 60
