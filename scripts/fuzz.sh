#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60) on a
# scratch copy of its seed corpus, after replaying its regression inputs.
# Crashing inputs are kept in build/fuzzers/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/install-deps.sh
build_dir=build/fuzzers
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRAX_BUILD_FUZZERS=ON -DBRAX_BUILD_TESTS=OFF -DBRAX_BUILD_SERVER=OFF \
  -DBRAX_WERROR="${BRAX_WERROR:-OFF}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir"

targets=(base64_decode parse_fields read_reply unpack_artifacts manifest
         unpack_project request_body)
# The unpack target makes and removes a directory tree per input: on tmpfs
# that runs several times faster than on disk.
scratch=${TMPDIR:-/tmp}
[[ -d /dev/shm && -w /dev/shm ]] && scratch=/dev/shm
work=$(mktemp -d "$scratch/brax-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$PWD/$build_dir/artifacts
mkdir -p "$artifacts"
passed=0
failed=0
for target in "${targets[@]}"; do
  binary=$build_dir/fuzz/fuzz_$target
  corpus=$work/corpus/$target
  mkdir -p "$corpus" "$work/tmp"
  cp -r "fuzz/corpus/$target/." "$corpus"
  options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
           -artifact_prefix="$artifacts/$target-")
  [[ -f fuzz/$target.dict ]] && options+=(-dict="fuzz/$target.dict")
  log=$work/$target.log
  ok=true
  regressions=(fuzz/regressions/"$target"/*)
  if [[ -e ${regressions[0]} ]] &&
     ! TMPDIR=$work/tmp "$binary" "${regressions[@]}" >"$log" 2>&1; then
    ok=false
  fi
  if $ok && ! TMPDIR=$work/tmp "$binary" "${options[@]}" "$corpus" \
       >>"$log" 2>&1; then
    ok=false
  fi
  coverage=$(sed -n 's/.*DONE *\(cov: [0-9]* ft: [0-9]*\).*/\1/p' "$log" |
             tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if $ok; then
    passed=$((passed + 1))
    echo "fuzz_$target: ok, ${rate:-?} exec/s, ${coverage:-no coverage figures}"
  else
    failed=$((failed + 1))
    echo "fuzz_$target: FAILED (inputs kept in $artifacts)"
    tail -n 60 "$log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
