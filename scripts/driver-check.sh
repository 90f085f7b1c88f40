# Sourced by the package tests: the check that an installed driver works.
#
#   driver_check LABEL CONFIG_HOST_PATH CONFIG_DRIVER_PATH COMMAND...
#
# starts dev_core (DEV_CORE, default build/bin/dev_core) on free loopback
# ports, writes a configuration with an initial brightness to
# CONFIG_HOST_PATH and runs COMMAND -device_id ID -config CONFIG_DRIVER_PATH
# (the path as the driver sees it: inside a chroot they differ) with the
# core's addresses in its environment. Then it checks, each within a time
# limit:
#   1. the initial brightness arrives at dev_core as telemetry (source DRIVER);
#   2. a desired brightness set in the device's record arrives (source USER);
#   3. SIGTERM ends the driver with status 0, and its last line of standard
#      output is {"status":"stopped"}, written once.
# Returns non-zero on the first failure, after printing what the driver and
# dev_core wrote. Needs curl. Times in seconds: DRIVER_CHECK_START_S (60,
# the first report; emulated programs start slowly), DRIVER_CHECK_FOLLOW_S
# (30), DRIVER_CHECK_STOP_S (40: the stop waits for the bus poll, up to 10 s).
# dev_core is started by scripts/lib/core.sh, which this file sources from
# beside itself.

source "$(dirname "${BASH_SOURCE[0]}")/lib/core.sh"

driver_check() {
  local label=$1 config_host=$2 config_driver=$3
  shift 3
  local core_bin=${DEV_CORE:-build/bin/dev_core}
  local start_s=${DRIVER_CHECK_START_S:-60}
  local follow_s=${DRIVER_CHECK_FOLLOW_S:-30}
  local stop_s=${DRIVER_CHECK_STOP_S:-40}
  local device_id=5b0e7c1a-3f2d-4e8b-9c6a-1d2e3f4a5b6c
  local initial=37 desired=63

  if [ ! -x "$core_bin" ]; then
    echo "$label: $core_bin is missing (cmake --build build --target dev_core)" >&2
    return 1
  fi
  local work
  work=$(mktemp -d)
  _dc_core_pid=
  _dc_driver_pid=
  # Whatever happens, the processes started here end with the check.
  _dc_cleanup() {
    if [ -n "$_dc_driver_pid" ]; then kill -KILL "$_dc_driver_pid" 2>/dev/null || true; fi
    if [ -n "$_dc_core_pid" ]; then kill -TERM "$_dc_core_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    _dc_driver_pid=
    _dc_core_pid=
  }
  _dc_fail() {
    echo "$label: FAILED: $*" >&2
    echo "--- driver output (last 40 lines)" >&2
    tail -n 40 "$work/driver.out" >&2 2>/dev/null || true
    echo "--- driver standard error" >&2
    cat "$work/driver.err" >&2 2>/dev/null || true
    echo "--- dev_core output" >&2
    cat "$work/core-CHECK.out" >&2 2>/dev/null || true
    _dc_cleanup
    rm -rf "$work"
    return 1
  }

  CORE_BIN=$core_bin
  CORE_OUT_DIR=$work
  start_core CHECK 127.0.0.1:0 127.0.0.1:0 || { _dc_fail "dev_core did not start"; return 1; }
  _dc_core_pid=$CORE_CHECK_PID
  local grpc=$CORE_CHECK_GRPC http=$CORE_CHECK_HTTP

  printf '{"initial_brightness":%s}\n' "$initial" >"$config_host"
  local started=$SECONDS
  env CORE_GRPC_ADDR="$grpc" CORE_HTTP_ADDR="http://$http" \
    "$@" -device_id "$device_id" -config "$config_driver" \
    >"$work/driver.out" 2>"$work/driver.err" </dev/null &
  _dc_driver_pid=$!

  # Waits until dev_core's journal holds a brightness report of value $1 with
  # source $2, at most $3 seconds; fails early when the driver has ended.
  _dc_wait_report() {
    local value=$1 source=$2 limit=$3 deadline=$((SECONDS + $3)) feed
    while [ "$SECONDS" -lt "$deadline" ]; do
      feed=$(curl -sS --max-time 5 \
        "http://$http/dev/feed?kind=telemetry&device=$device_id&metric=brightness&after=0&limit=1000&wait_ms=500" || true)
      if grep -Eq "\"value_num\":$value,[^}]*\"source\":\"$source\"" <<<"$feed"; then return 0; fi
      kill -0 "$_dc_driver_pid" 2>/dev/null || return 2
    done
    return 1
  }

  local rc=0
  _dc_wait_report "$initial" DRIVER "$start_s" || rc=$?
  case $rc in
    0) echo "$label: initial report $initial (DRIVER) seen after $((SECONDS - started)) s" ;;
    2) _dc_fail "the driver ended before its initial report"; return 1 ;;
    *) _dc_fail "no initial report of $initial within $start_s s"; return 1 ;;
  esac

  local put
  put=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' -X PUT \
    -d "{\"brightness\":$desired}" "http://$http/v1/devices?id=$device_id" || true)
  [ "$put" = 200 ] || { _dc_fail "setting the desired brightness answered $put"; return 1; }
  local set_at=$SECONDS
  _dc_wait_report "$desired" USER "$follow_s" || rc=$?
  case $rc in
    0) echo "$label: desired value $desired followed (USER) within $((SECONDS - set_at)) s" ;;
    2) _dc_fail "the driver ended before following the desired value"; return 1 ;;
    *) _dc_fail "the desired value $desired was not reported within $follow_s s"; return 1 ;;
  esac

  kill -TERM "$_dc_driver_pid" 2>/dev/null || true
  local stop_at=$SECONDS
  while kill -0 "$_dc_driver_pid" 2>/dev/null && [ $((SECONDS - stop_at)) -lt "$stop_s" ]; do
    sleep 0.2
  done
  if kill -0 "$_dc_driver_pid" 2>/dev/null; then
    _dc_fail "the driver did not end within $stop_s s of SIGTERM"
    return 1
  fi
  local status=0
  wait "$_dc_driver_pid" || status=$?
  _dc_driver_pid=
  [ "$status" -eq 0 ] || { _dc_fail "the driver exited with status $status after SIGTERM"; return 1; }
  local last count
  last=$(tail -n 1 "$work/driver.out")
  count=$(grep -c '^{"status":"stopped"}$' "$work/driver.out" || true)
  if [ "$last" != '{"status":"stopped"}' ] || [ "$count" != 1 ]; then
    _dc_fail "after SIGTERM: last line '$last', $count status lines (want exactly one, last)"
    return 1
  fi
  echo "$label: SIGTERM: exit 0 after $((SECONDS - stop_at)) s, last line {\"status\":\"stopped\"}"

  _dc_cleanup
  rm -rf "$work"
  return 0
}
