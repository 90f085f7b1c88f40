#!/usr/bin/env bash
# The code that one idle light's steady pass runs through, beside the
# floor's bare GET loop: both against one dev_core, under callgrind, counted
# after a warm-up so that only steady passes (the record as before) count.
#
#   tools/bench/pass_code.sh [DRIVER]     (default build/bin/light_dimmer_driver)
#   PASS_SECONDS=20 PASS_TOP=15 tools/bench/pass_code.sh
#
# Prints, for each: the passes counted, instructions per pass, and the
# distinct 64-byte code lines and 4 KiB code pages they ran through, by
# object file; then the driver's functions with the most lines.
#
# Why lines: in a house, a light wakes every 250 ms to caches that the other
# processes have emptied, so each code line its pass runs through is fetched
# from memory again. In the houses of 2026-12-18 a pass cost about 0.15 us
# more per code line it ran through beyond the bare GET's (see
# tools/bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=$(readlink -f "${BUILD_DIR:-build}/bin")
driver=$(readlink -f "${1:-$bin/light_dimmer_driver}")
seconds=${PASS_SECONDS:-20}
top=${PASS_TOP:-15}
if ! command -v valgrind >/dev/null; then
  echo "pass_code: valgrind is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
work=$(mktemp -d)
# shellcheck source=../../scripts/lib/core.sh
source scripts/lib/core.sh
CORE_BIN=$bin/dev_core
CORE_OUT_DIR=$work
pid=
finish() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  stop_core PASS 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
start_core PASS 127.0.0.1:0 127.0.0.1:0 >/dev/null
http=$CORE_PASS_HTTP
device=6f1c0a52-8d3e-4c1b-9a7e-2b5d4f6a8c90
printf '{"initial_brightness":40}\n' >"$work/light.json"
curl -s -X PUT -d '{"brightness":40}' "http://$http/v1/devices?id=$device" >/dev/null

# Runs "$@" under callgrind, collecting inside the function named by $1 only,
# from 10 s on (the first passes adopt and report) for $seconds.
profile() {
  local name=$1 fn=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" --collect-atstart=no \
    --toggle-collect="$fn" --dump-instr=yes --dump-line=no --compress-pos=no \
    --compress-strings=no "$@" >"$work/$name.log" 2>&1 &
  pid=$!
  sleep 10
  callgrind_control -z "$pid" >/dev/null
  sleep "$seconds"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

# Reads a callgrind file written with the options above: every cost line is
# an instruction's address and its count; the line after "calls=" is the
# call's inclusive cost, not the caller's own.
summarise() {
  local title=$1 file=$2 pass=$3 caller=$4 show_top=$5
  awk -v title="$title" -v pass="$pass" -v caller="$caller" -v top="$show_top" '
    function hex(s,   i, c, n) {
      n = 0; s = tolower(substr(s, 3))
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; n = n * 16 + c }
      return n
    }
    /^ob=/ { ob = $0; sub(/^ob=.*\//, "", ob); next }
    /^fn=/ { fn = substr($0, 4); next }
    /^cfn=/ { cfn = substr($0, 5); next }
    /^calls=/ {
      skip = 1
      if (index(cfn, pass) && (caller == "" || index(fn, caller))) { split($1, c, "="); passes += c[2] }
      next
    }
    /^0x/ {
      if (skip) { skip = 0; next }
      a = hex($1); ir += $2
      line = int(a / 64); page = int(a / 4096)
      if (!((ob, line) in seenLine)) { seenLine[ob, line] = 1; lines[ob]++; total++
        if (!((fn, line) in fnLine)) { fnLine[fn, line] = 1; fnLines[fn]++; fnOb[fn] = ob } }
      if (!((ob, page) in seenPage)) { seenPage[ob, page] = 1; pages[ob]++; totalPages++ }
      next
    }
    !/^(cob|cfi|cfl|fi|fe|fl)=/ { skip = 0 }
    END {
      if (passes == 0) { printf "%s: no pass was counted\n", title; exit 1 }
      printf "%s: %d passes, %.0f instructions a pass, %d code lines, %d code pages\n",
             title, passes, ir / passes, total, totalPages
      for (o in lines) printf "    %-32s %4d lines %3d pages\n", o, lines[o], pages[o] | "sort -k2 -nr"
      close("sort -k2 -nr")
      if (top > 0) {
        printf "  functions with the most lines:\n"
        for (f in fnLines) {
          name = f; gsub(/\(anonymous namespace\)/, "anon", name); sub(/\(.*/, "", name)
          printf "    %4d  %s  [%s]\n", fnLines[f], substr(name, length(name) > 70 ? length(name) - 69 : 1), fnOb[f] | "sort -nr | head -" top
        }
        close("sort -nr | head -" top)
      }
    }' "$file"
}

export CORE_GRPC_ADDR=$CORE_PASS_GRPC CORE_HTTP_ADDR=http://$http
profile driver '*LightDimmerDriver::controlLoop*' "$driver" -device_id "$device" \
  -config "$work/light.json"
profile floor '*RunBareGetLoop*' "$bin/bench_floor_socket_idle" "${http%:*}" "${http##*:}" \
  "/v1/devices?id=$device"

summarise "driver, one steady pass" "$work/driver.out" applyDesiredControl controlLoop "$top"
# The floor's loop is one function: its passes are its sends.
summarise "floor, one bare GET" "$work/floor.out" "send" "" 0
