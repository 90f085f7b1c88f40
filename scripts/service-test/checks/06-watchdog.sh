# The watchdog (a light with WatchdogSec=3s by a drop-in): keep-alives
# arrive while it runs; stopped with SIGSTOP (a hung process) it is killed
# and started again. With SERVICE_REAL_WATCHDOG=1 the same for a light with
# the unit's own values, timed.
light_w=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
use_core A
step "the watchdog: $unit@$light_w (WatchdogSec=3s) stopped with SIGSTOP"
write_config "$light_w" 12
mkdir -p "$root/etc/systemd/system/$unit@$light_w.service.d"
printf '[Service]\nWatchdogSec=3\nTimeoutAbortSec=2\nRestartSec=1\n' \
  >"$root/etc/systemd/system/$unit@$light_w.service.d/watchdog.conf"
in_sys systemctl daemon-reload
# watchdog_restart UNIT LIMIT_S: SIGSTOP to its main process, then waits for
# the watchdog's restart and for the unit to be active again; sets
# watchdog_s to the time that took.
watchdog_restart() {
  local u=$1 limit=$2 pid restarts t0 ts
  pid=$(prop "$u" MainPID)
  restarts=$(prop "$u" NRestarts)
  # Keep-alives arrive while it runs.
  ts=$(prop "$u" WatchdogTimestampMonotonic)
  wait_for "$limit" "a keep-alive of $u" keep_alive_after "$u" "$ts"
  ts=$(prop "$u" WatchdogTimestampMonotonic)
  wait_for "$limit" "another keep-alive of $u" keep_alive_after "$u" "$ts"
  [ "$(prop "$u" NRestarts)" = "$restarts" ] || fail "$u was restarted while healthy"
  t0=$(now_s)
  in_sys systemctl kill -s SIGSTOP --kill-whom=main "$u"
  wait_for "$limit" "a restart of $u by the watchdog" restarts_above "$u" "$restarts"
  wait_for "$limit" "$u active again" in_sys systemctl is-active --quiet "$u"
  watchdog_s=$(since "$t0")
  [ "$(prop "$u" MainPID)" != "$pid" ] || fail "the same main process after the watchdog"
  # Read whole first: grep -q ends early, and pipefail would count the
  # writer's broken pipe as a failure.
  journal=$(journal_of "$u")
  grep -q 'Watchdog timeout' <<<"$journal" || { show_unit "$u"; fail "no watchdog timeout in the journal"; }
  grep -q "Failed with result 'watchdog'" <<<"$journal" || { show_unit "$u"; fail "no result 'watchdog'"; }
}
in_sys systemctl start "$unit@$light_w"
watchdog_restart "$unit@$light_w" 30
echo "keep-alives taken while it ran; after SIGSTOP: killed and active again within $watchdog_s s"
grep -E 'Watchdog timeout|SIGABRT|Killing|Failed with result|Scheduled restart' <<<"$journal" | head -n 6 || true
in_sys systemctl stop "$unit@$light_w"
rm -rf "$root/etc/systemd/system/$unit@$light_w.service.d"
in_sys systemctl daemon-reload
if [ "${SERVICE_REAL_WATCHDOG:-0}" = 1 ]; then
  light=$(light_id 2)
  start_light A "$light" 37
  step "the watchdog with the unit's own values: $unit@$light stopped with SIGSTOP"
  watchdog_restart "$unit@$light" 120
  echo "WatchdogSec=$(prop "$unit@$light" WatchdogUSec): SIGSTOP to active again in $watchdog_s s"
fi
