#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target in build-fuzz/fuzz/
# for FUZZ_SECONDS (60) each, one after the other. Each target works on its
# own copy of its seed corpus (build-fuzz/corpus/<name>, seeded from
# fuzz/corpus/<name>, which stays untouched; what a run adds is kept for the
# next run). A crash, a hang (one input running longer than FUZZ_TIMEOUT,
# 10 s), a leak, running out of memory (FUZZ_RSS_MB, 2048) or any sanitizer
# report fails the run; the input that caused it is left in
# build-fuzz/artifacts/ and named in the message. Every target runs even
# when an earlier one failed; the exit status is 1 if any failed.
#
#   scripts/fuzz.sh                 all targets
#   scripts/fuzz.sh json flags      only these
#   FUZZ_SECONDS=10 scripts/fuzz.sh a short run (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
timeout="${FUZZ_TIMEOUT:-10}"
rss_mb="${FUZZ_RSS_MB:-2048}"
jobs="${FUZZ_JOBS:-2}"
build=build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"

# The figure after "<key>:" on the last status line of a log.
figure() { grep -E "^#[0-9]+" "$2" | tail -n 1 | sed -nE "s/.* $1: ([0-9]+[A-Za-z]*).*/\1/p"; }
stat() { sed -nE "s/^stat::$1: *([0-9]+).*/\1/p" "$2" | tail -n 1; }

failed=()
summary=$(printf '%-16s %10s %10s %8s %8s %8s  %s' target runs "exec/s" cov ft corpus result)
for name in "${targets[@]}"; do
  bin="$build/fuzz/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $name (looked for $bin)" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -n "fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true; fi
  dict=()
  if [ -f "fuzz/dict/$name.dict" ]; then dict=("-dict=fuzz/dict/$name.dict"); fi
  prefix="$build/artifacts/$name-"
  log="$build/logs/$name.log"
  marker="$build/logs/$name.start"
  touch "$marker"

  echo "fuzz: $name for ${seconds}s (log $log)"
  status=0
  "$bin" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" \
    -artifact_prefix="$prefix" -print_final_stats=1 "${dict[@]}" "$corpus" >"$log" 2>&1 \
    || status=$?

  reports=$(grep -cE "ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|broken property" "$log" || true)
  result=ok
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then
    result=FAILED
    failed+=("$name")
    echo "fuzz: $name FAILED (exit status $status); the end of its log:" >&2
    tail -n 40 "$log" >&2
    artifacts=$(find "$build/artifacts" -name "$name-*" -newer "$marker" -type f | sort)
    if [ -n "$artifacts" ]; then
      echo "fuzz: $name: the input that broke it: $artifacts" >&2
      echo "fuzz: replay with: $bin $artifacts" >&2
    else
      echo "fuzz: $name: no artifact was written; see $log" >&2
    fi
  fi
  summary+=$'\n'$(printf '%-16s %10s %10s %8s %8s %8s  %s' "$name" \
    "$(stat number_of_executed_units "$log")" "$(stat average_exec_per_sec "$log")" \
    "$(figure cov "$log")" "$(figure ft "$log")" "$(figure corp "$log" | cut -d/ -f1)" "$result")
  rm -f "$marker"
done

echo
echo "$summary"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
