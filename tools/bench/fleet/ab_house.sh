#!/usr/bin/env bash
# Two builds of the driver in one house: N lights of each, and N of the
# floor's pairs (a bare keep-alive GET loop at 4 Hz and an idle gRPC client),
# all against one dev_core. Prints the idle CPU per light of either build and
# of the floor over the same window, and their ratios.
#
#   tools/bench/fleet/ab_house.sh OLD_DRIVER NEW_DRIVER
#   AB_LIGHTS=60 AB_SECONDS=30 AB_RUNS=3 tools/bench/fleet/ab_house.sh ...
#
# Two houses run one after the other differ by more than most changes to a
# pass do (the same build has read 1.18x and 1.39x the floor within an
# hour); lights of both builds in one house see the same machine. dev_core
# and the floors come from AB_BUILD (build/bin). A build against itself
# reads about 0.97 to 1.00 ("new/old"): the lights started second cost a
# little less.
set -euo pipefail
cd "$(dirname "$0")/../../.."

if [ $# -ne 2 ]; then
  echo "usage: $0 OLD_DRIVER NEW_DRIVER" >&2
  exit 2
fi
old=$(readlink -f "$1")
new=$(readlink -f "$2")
bin=$(readlink -f "${AB_BUILD:-build/bin}")
lights=${AB_LIGHTS:-60}
seconds=${AB_SECONDS:-30}
runs=${AB_RUNS:-3}
work=$(mktemp -d)
# shellcheck source=../../../scripts/lib/core.sh
source scripts/lib/core.sh
CORE_BIN=$bin/dev_core
CORE_OUT_DIR=$work

pids=()
finish() {
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  pids=()
  stop_core AB 2>/dev/null || true
}
trap 'finish; rm -rf "$work"' EXIT

# Scheduler nanoseconds of every thread of the processes named.
cpu_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done |
    awk '{s += $1} END {printf "%.0f\n", s}'
}

# The same for the threads that carry their process's own name: a driver's
# loops (gRPC names its threads), all of a bare GET loop.
own_ns() {
  local p t main comm ns sum=0
  for p in "$@"; do
    read -r main <"/proc/$p/comm" 2>/dev/null || continue
    for t in /proc/"$p"/task/*; do
      read -r comm <"$t/comm" 2>/dev/null || continue
      [ "$comm" = "$main" ] || continue
      read -r ns _ <"$t/schedstat" 2>/dev/null || continue
      sum=$((sum + ns))
    done
  done
  echo "$sum"
}

# One reading of the window's six figures: all threads of the old lights,
# the new ones and the floors, then the loops alone of each.
readings() {
  echo "$(cpu_ns "${old_pids[@]}") $(cpu_ns "${new_pids[@]}") $(cpu_ns "${floor_pids[@]}")" \
    "$(own_ns "${old_pids[@]}") $(own_ns "${new_pids[@]}") $(own_ns "${get_pids[@]}")"
}

printf '{"initial_brightness":40}\n' >"$work/light.json"
for run in $(seq 1 "$runs"); do
  start_core AB 127.0.0.1:0 127.0.0.1:0 >/dev/null
  http=$CORE_AB_HTTP
  old_pids=()
  new_pids=()
  floor_pids=()
  get_pids=()
  for i in $(seq 1 "$lights"); do
    CORE_GRPC_ADDR=$CORE_AB_GRPC CORE_HTTP_ADDR=http://$http \
      "$old" -device_id "old-$i" -config "$work/light.json" >/dev/null 2>&1 &
    old_pids+=($!)
    CORE_GRPC_ADDR=$CORE_AB_GRPC CORE_HTTP_ADDR=http://$http \
      "$new" -device_id "new-$i" -config "$work/light.json" >/dev/null 2>&1 &
    new_pids+=($!)
  done
  pids=("${old_pids[@]}" "${new_pids[@]}")
  sleep 2
  # Three changes to every light first: each driver has reported, as in the
  # field, before it idles.
  for round in 1 2 3; do
    for i in $(seq 1 "$lights"); do
      for kind in old new; do
        curl -s -X PUT -d "{\"brightness\":$(((round * 7 + i) % 100))}" \
          "http://$http/v1/devices?id=$kind-$i" >/dev/null
      done
    done
    sleep 0.3
  done
  for i in $(seq 1 "$lights"); do
    "$bin/bench_floor_socket_idle" "${http%:*}" "${http##*:}" "/v1/devices?id=old-$i" \
      >/dev/null 2>&1 &
    floor_pids+=($!)
    get_pids+=($!)
    "$bin/bench_floor_grpc_idle" "$CORE_AB_GRPC" >/dev/null 2>&1 &
    floor_pids+=($!)
  done
  pids+=("${floor_pids[@]}")
  sleep 5
  read -r o0 n0 f0 lo0 ln0 lf0 <<<"$(readings)"
  sleep "$seconds"
  read -r o1 n1 f1 lo1 ln1 lf1 <<<"$(readings)"
  finish
  awk -v o=$((o1 - o0)) -v n=$((n1 - n0)) -v f=$((f1 - f0)) -v L="$lights" -v S="$seconds" \
    -v lo=$((lo1 - lo0)) -v ln=$((ln1 - ln0)) -v lf=$((lf1 - lf0)) \
    -v run="$run" 'BEGIN {
      O = o / L / S / 1000; N = n / L / S / 1000; F = f / L / S / 1000
      printf "run %d, %d lights each, %d s: us/s per light: old %.1f, new %.1f, floor %.1f; " \
             "old/floor %.3f, new/floor %.3f, new/old %.3f\n", run, L, S, O, N, F, O / F, N / F, N / O
      LO = lo / L / S / 1000; LN = ln / L / S / 1000; LF = lf / L / S / 1000
      printf "       the loops alone (no gRPC thread): old %.1f, new %.1f, bare GET loop %.1f; " \
             "old/floor %.3f, new/floor %.3f, new/old %.3f\n", LO, LN, LF, LO / LF, LN / LF, LN / LO
    }'
done
