#!/usr/bin/env bash
# Runs clang-tidy (16, which reads g++ 12's <expected>) with the checks of
# .clang-tidy over the product code: every source file of driver-sdk/src and
# drivers/ outside the tests, with the headers they include. It reads the
# compile commands of the default build (build/, which must be configured);
# any finding fails the run. With clang's -Wthread-safety, a field marked
# DRIVERSDK_GUARDED_BY touched without its lock is a finding (see
# driver-sdk/include/driversdk/thread_annotations.hpp); the tools that use
# those annotations get that check alone.
#
#   scripts/tidy.sh                       all product files
#   scripts/tidy.sh driver-sdk/src/json.cpp   only these
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
jobs="${TIDY_JOBS:-2}"
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "tidy: $db is missing; run cmake --preset default first" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(python3 - "$db" <<'PY'
import json, os, sys
root = os.getcwd() + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(entry["file"], root)
    product = path.startswith(("driver-sdk/src/", "drivers/"))
    if product and "/tests/" not in path and "/bench/" not in path:
        seen.add(path)
print("\n".join(sorted(seen)))
PY
  )
fi

# g++'s compile commands ask for -std=c++23, which clang 16 spells c++2b;
# __cpp_concepts is raised so that it accepts <expected>, as in the fuzz
# build. -Wthread-safety checks the lock annotations (driversdk/
# thread_annotations.hpp); .clang-tidy makes its findings fail like the rest.
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy-16 -p "$build" --quiet \
    --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wthread-safety
echo "tidy: ${#files[@]} files, no findings"

# The tools whose locks carry the same annotations get the thread-safety
# check alone (the other checks are for the product code); clang-tidy wants
# one check of its own beside a compiler warning, so the two trojan-source
# checks come along.
if [ $# -eq 0 ]; then
  mapfile -t tools < <(grep -rl --include='*.cpp' 'driversdk::MutexLock' tools | sort)
  if [ ${#tools[@]} -gt 0 ]; then
    printf '%s\n' "${tools[@]}" |
      xargs -P "$jobs" -n 1 clang-tidy-16 -p "$build" --quiet \
        --checks='-*,clang-diagnostic-thread-safety*,misc-misleading-bidirectional,misc-misleading-identifier' \
        --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
        --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wthread-safety
    echo "tidy: thread safety of ${#tools[@]} tool files, no findings"
  fi
fi
