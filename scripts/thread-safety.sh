#!/usr/bin/env bash
# clang's thread-safety analysis over the server: every source of src/server
# (tests aside) compiled for syntax only with -Wthread-safety -Werror, with
# the flags of a configured build's compile_commands.json. A member read
# without its GUARDED_BY mutex, or a REQUIRES function called without it,
# fails the run. About a minute on two cores.
#
#   scripts/thread-safety.sh [build directory]   (default build/asan)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build/asan}
commands=$build_dir/compile_commands.json
[[ -f $commands ]] || { echo "no $commands: configure $build_dir first" >&2; exit 1; }
command -v clang++ >/dev/null || { echo "clang++ is missing: scripts/install-deps.sh installs it" >&2; exit 1; }

# One line per server source: a cd to its build directory and its command
# rewritten for clang (the sanitizer and dependency flags dropped).
python3 - "$commands" "$PWD/src/server/" >"$build_dir/thread-safety.commands" <<'PY'
import json, shlex, sys
commands, server = sys.argv[1], sys.argv[2]
for entry in json.load(open(commands)):
    source = entry["file"]
    if not source.startswith(server) or source.endswith("_test.cpp"):
        continue
    words = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-c"):
            skip = word != "-c"
            continue
        if word.startswith("-fsanitize") or word in ("-MD", "-MMD") or word == source:
            continue
        kept.append(word)
    print("cd " + shlex.quote(entry["directory"]) + " && " + " ".join(
        shlex.quote(w) for w in ["clang++", *kept, "-fsyntax-only",
                                 "-Wthread-safety", "-Werror", source]))
PY
count=$(wc -l <"$build_dir/thread-safety.commands")
echo "thread-safety: $count server sources"
# Each line is one shell command; xargs fails when any of them does.
xargs -P "$(nproc)" -d '\n' -n 1 sh -c 'eval "$1"' thread-safety \
  <"$build_dir/thread-safety.commands"
echo "thread-safety: clean"
