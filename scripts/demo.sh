#!/usr/bin/env bash
# The demo: starts the stand-in core (dev_core) and one light dimmer driver
# against it, prints the page's address and what to try, and on Ctrl-C stops
# both in order. `make demo` installs and builds first, then runs this.
#
# Settings (environment): BUILD_DIR (build), DEMO_HTTP_ADDR (127.0.0.1:8090),
# DEMO_GRPC_ADDR (127.0.0.1:50051), DEMO_DEVICE_ID, DEMO_INITIAL_BRIGHTNESS (40),
# DEMO_TLS (0; 1: dev_core serves https with a certificate of a CA made for
# the demo, and the driver trusts that CA through SSL_CERT_FILE).
# A port of 0 lets dev_core pick a free one.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/core.sh

build_dir=${BUILD_DIR:-build}
http_addr=${DEMO_HTTP_ADDR:-127.0.0.1:8090}
grpc_addr=${DEMO_GRPC_ADDR:-127.0.0.1:50051}
device_id=${DEMO_DEVICE_ID:-7d3f9a52-1c4e-4b8a-9f61-2a5c8e0d4b17}
initial=${DEMO_INITIAL_BRIGHTNESS:-40}
tls=${DEMO_TLS:-0}

core_bin=$build_dir/bin/dev_core
driver_bin=$build_dir/bin/light_dimmer_driver
for bin in "$core_bin" "$driver_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; run 'make demo' (it builds first)" >&2
    exit 1
  fi
done

workdir=$(mktemp -d)
core_pid=
driver_pid=
cleanup() {
  # Only reached with a process still running when something went wrong.
  [ -n "$driver_pid" ] && kill -KILL "$driver_pid" 2>/dev/null
  [ -n "$core_pid" ] && kill -KILL "$core_pid" 2>/dev/null
  rm -rf "$workdir"
}
trap cleanup EXIT

# Job control puts each process in a process group of its own, so Ctrl-C in
# the terminal reaches this script alone, and the script stops the driver
# before dev_core: dev_core answers the driver's open poll as it closes.
set -m

printf '{"initial_brightness":%s}\n' "$initial" >"$workdir/config.json"

core_tls=()
scheme=http
if [ "$tls" = 1 ]; then
  # A CA for this demo alone and a certificate it signs for localhost; the
  # keys live in the demo's temporary folder and go with it.
  (
    cd "$workdir" &&
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -keyout ca.key -out ca.crt -subj "/CN=light dimmer demo CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout core.key -out core.csr -subj "/CN=localhost" &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' >core.ext &&
      openssl x509 -req -in core.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile core.ext -out core.crt
  ) >"$workdir/openssl.log" 2>&1 || {
    echo "demo: cannot make the demo's certificates:" >&2
    cat "$workdir/openssl.log" >&2
    exit 1
  }
  core_tls=(--tls-cert "$workdir/core.crt" --tls-key "$workdir/core.key")
  scheme=https
fi

CORE_BIN=$core_bin
CORE_OUT_DIR=$workdir
if ! start_core DEMO "$grpc_addr" "$http_addr" "${core_tls[@]}"; then
  cat "$workdir/core-DEMO.out" >&2
  echo "demo: dev_core did not start (is $http_addr or $grpc_addr taken? set DEMO_HTTP_ADDR or DEMO_GRPC_ADDR, port 0 picks a free one)" >&2
  exit 1
fi
core_pid=$CORE_DEMO_PID
core_grpc=$CORE_DEMO_GRPC
core_http=$CORE_DEMO_HTTP
curl_ca=
if [ "$tls" = 1 ]; then
  # The certificate is for localhost, so the driver and the page use that name.
  core_http=localhost:${core_http##*:}
  curl_ca="--cacert $workdir/ca.crt "
fi
page="$scheme://$core_http/"

driver_env=(CORE_GRPC_ADDR="$core_grpc" CORE_HTTP_ADDR="$scheme://$core_http")
if [ "$tls" = 1 ]; then driver_env+=(SSL_CERT_FILE="$workdir/ca.crt"); fi
env "${driver_env[@]}" "$driver_bin" -device_id "$device_id" -config "$workdir/config.json" &
driver_pid=$!

stop() {
  trap - INT TERM
  echo
  echo "demo: stopping the driver, then dev_core"
  kill -INT "$driver_pid" 2>/dev/null
  sleep 0.3
  kill -TERM "$core_pid" 2>/dev/null
  wait "$driver_pid"
  local driver_status=$?
  driver_pid=
  wait "$core_pid"
  local core_status=$?
  core_pid=
  sed -n '/^dev_core stopped/p' "$workdir/core-DEMO.out"
  echo "demo: driver exited with status $driver_status, dev_core with status $core_status"
  exit 0
}
trap stop INT TERM

cat <<EOF

  dev_core (stand-in controller core)
    page    $page
    gRPC    $core_grpc
  light dimmer driver
    device  $device_id, initial brightness $initial

  Try:
    * Open $page and move the slider: the driver looks at its device
      record every 250 ms, adopts the value and reports it back, so the
      reported brightness follows.
    * Press ✕ to clear the desired brightness, then send a dimming.set from
      the page: the driver adopts it from the bus.
    * From a shell:
        curl ${curl_ca}-X PUT -d '{"brightness":75}' '${page}v1/devices?id=$device_id'
        curl ${curl_ca}'${page}v1/devices?id=$device_id'
        curl ${curl_ca}-d '{"source_driver_id":"shell","target_driver_id":"light_dimmer","type":"dimming.set","payload_json":{"value":10}}' ${page}v1/driver-messages

  Ctrl-C stops both. The driver's log lines follow.

EOF

wait "$driver_pid"
status=$?
# Reached only when the driver ended by itself (a start-up failure).
driver_pid=
echo "demo: the driver ended with status $status; stopping dev_core" >&2
kill -TERM "$core_pid" 2>/dev/null
wait "$core_pid"
core_pid=
exit "$status"
