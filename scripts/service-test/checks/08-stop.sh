# `systemctl stop`: exit status 0, {"status":"stopped"} in the journal, the
# unit inactive (not failed), within TimeoutStopSec.
light_b=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
start_light A "$light_b" 21
step "systemctl stop $unit@$light_b"
timeout_stop=$(prop "$unit@$light_b" TimeoutStopUSec)
# systemd logs a successful main process's exit status only at debug level.
in_sys systemctl log-level debug
t0=$(date +%s.%N)
in_sys systemctl stop "$unit@$light_b"
t1=$(date +%s.%N)
in_sys systemctl log-level info
stop_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
journal=$(journal_of "$unit@$light_b")
state=$(in_sys systemctl is-active "$unit@$light_b" || true)
[ "$state" = inactive ] || fail "after the stop the unit is $state"
in_sys systemctl is-failed --quiet "$unit@$light_b" && fail "the unit failed"
grep -q 'Main process exited, code=exited, status=0/SUCCESS' <<<"$journal" ||
  { tail -n 20 <<<"$journal" >&2; fail "no exit status 0 in the journal"; }
grep -q '^{"status":"stopped"}$' <<<"$journal" || fail 'no {"status":"stopped"} in the journal'
grep -q 'timed out' <<<"$journal" && fail "the stop timed out"
awk -v s="$stop_s" -v t="${timeout_stop%s}" 'BEGIN { exit !(s < t) }' || fail "the stop took $stop_s s"
echo "inactive (not failed) after $stop_s s (TimeoutStopSec $timeout_stop), exit status 0," \
  '{"status":"stopped"} in the journal'
