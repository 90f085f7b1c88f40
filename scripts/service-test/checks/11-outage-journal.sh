# With SERVICE_OUTAGE_SECONDS=N (0: skipped): a light's core away for N
# seconds, and the lines and bytes the journal kept of it.
outage=${SERVICE_OUTAGE_SECONDS:-0}
[ "$outage" -gt 0 ] || skip "SERVICE_OUTAGE_SECONDS is 0"
light_a=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
start_light A "$light_a" 37
step "the journal of $unit@$light_a while its core is away for $outage s"
a_grpc=$CORE_A_GRPC a_http=$CORE_A_HTTP
from=$(in_sys date '+%Y-%m-%d %H:%M:%S')
stop_core A
t0=$SECONDS
while [ $((SECONDS - t0)) -lt "$outage" ]; do sleep 1; done
in_sys journalctl --no-pager -o json -u "$unit@$light_a" --since "$from" >"$work/outage.json"
core_up A "$a_grpc" "$a_http"
kept=$(jq -r 'select(._PID != "1") | .MESSAGE' "$work/outage.json" | wc -l)
kept_bytes=$(jq -r 'select(._PID != "1") | .MESSAGE' "$work/outage.json" | wc -c)
suppressed=$(in_sys journalctl --no-pager -o cat --since "$from" _PID="$(prop systemd-journald.service MainPID)" |
  grep -c "Suppressed .* $unit@$light_a" || true)
# The limit counts per window (LogRateLimitIntervalSec): an outage shorter
# than one window shows its burst, not an hourly rate.
echo "kept $kept lines ($kept_bytes bytes of text) of the driver in $outage s" \
  "(it writes one every 0.75 s), $suppressed suppression notices"
