#!/usr/bin/env bash
# Builds an optimised brax_client.exe into build/release/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAX_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build build/release
echo "Built build/release/brax_client.exe"
