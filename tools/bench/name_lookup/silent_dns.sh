#!/usr/bin/env bash
# Threads and resident memory of one driver whose core HTTP address is a name
# that only a silent name server could answer. The driver reports over gRPC
# to build/bin/dev_core as usual; its HTTP requests name core.slow.test, and
# in a mount namespace of its own /etc/resolv.conf names a UDP socket on a
# random loopback address, port 53, that reads every query and answers none.
# First a baseline: the same driver for BASELINE_S seconds with the core's
# HTTP address given as 127.0.0.1, then the silent run for RUN_S seconds.
# Prints one line per sample: seconds, threads, of them "name lookup"
# threads, VmRSS in KiB; then the queries the silent server read.
#
#   sudo tools/bench/name_lookup/silent_dns.sh [DRIVER]
#
# Needs root (a mount namespace, and port 53). Environment: RUN_S (60),
# BASELINE_S (10), EVERY_S (5), RESOLV_OPTIONS ("timeout:30 attempts:2"),
# BUILD_DIR (build).
set -euo pipefail
cd "$(dirname "$0")/../../.."

build=${BUILD_DIR:-build}
driver=${1:-$build/bin/light_dimmer_driver}
run_s=${RUN_S:-60}
baseline_s=${BASELINE_S:-10}
every_s=${EVERY_S:-5}
options=${RESOLV_OPTIONS:-timeout:30 attempts:2}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/dev_core" --grpc-addr 127.0.0.1:0 --http-addr 127.0.0.1:0 >"$work/core.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q 'listening' "$work/core.out" && break
  sleep 0.1
done
grpc=$(sed -n 's/.*grpc=\([^ ]*\).*/\1/p' "$work/core.out")
http_port=$(sed -n 's/.*http=127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/core.out")
[ -n "$grpc" ] && [ -n "$http_port" ] || { echo "dev_core did not start" >&2; exit 1; }

# The silent name server: reads and counts, never answers.
python3 -u - "$work/dns.addr" "$work/dns.count" <<'PY' &
import random, signal, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    addr = "127.%d.%d.%d" % tuple(random.randint(1, 254) for _ in range(3))
    try:
        s.bind((addr, 53))
        break
    except OSError:
        pass
open(sys.argv[1], "w").write(addr)
count = 0
def done(*_):
    open(sys.argv[2], "w").write(str(count))
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    s.recv(4096)
    count += 1
PY
dns_pid=$!
pids+=($dns_pid)
for _ in $(seq 100); do
  [ -s "$work/dns.addr" ] && break
  sleep 0.1
done
printf 'nameserver %s\noptions %s\n' "$(cat "$work/dns.addr")" "$options" >"$work/resolv.conf"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
printf '{}\n' >"$work/config.json"

# Starts the driver in a mount namespace with the silent resolv.conf; $1 is
# the core's HTTP URL. The namespace's exec chain keeps the pid.
start_driver() {
  CORE_GRPC_ADDR=$grpc CORE_HTTP_ADDR=$1 unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && shift && exec "$@"' \
    "$work/resolv.conf" "$work/nsswitch.conf" "$driver" -device_id figures-1 \
    -config "$work/config.json" >"$work/driver.out" 2>&1 &
  driver_pid=$!
  pids+=($driver_pid)
}

sample() {
  local pid=$1 t=$2 threads lookups rss
  threads=$(ls "/proc/$pid/task" | wc -l)
  lookups=$(cat /proc/"$pid"/task/*/comm 2>/dev/null | grep -c '^name lookup$' || true)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  printf '%4ss  threads %3d  lookup threads %2d  rss %6d KiB\n' "$t" "$threads" "$lookups" "$rss"
}

watch_driver() {
  local seconds=$1 t=0
  sleep 1
  while [ "$t" -le "$seconds" ]; do
    kill -0 "$driver_pid" 2>/dev/null || { echo "the driver ended:"; cat "$work/driver.out"; exit 1; }
    sample "$driver_pid" "$t"
    sleep "$every_s"
    t=$((t + every_s))
  done
  kill -TERM "$driver_pid"
  wait "$driver_pid" || true
}

echo "driver $driver, resolv.conf options: $options"
echo "baseline: core HTTP address http://127.0.0.1:$http_port"
start_driver "http://127.0.0.1:$http_port"
watch_driver "$baseline_s"
echo "silent name server: core HTTP address http://core.slow.test:$http_port"
start_driver "http://core.slow.test:$http_port"
watch_driver "$run_s"
kill -TERM "$dns_pid"
wait "$dns_pid" || true
echo "queries read by the silent name server: $(cat "$work/dns.count" 2>/dev/null || echo '?')"
