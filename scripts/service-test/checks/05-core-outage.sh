# A core outage: the light's status line says since when the core is
# unreachable; the core back with its gRPC side moved (a new port): the
# failed report is a warning in `journalctl -p warning`, where no debug line
# shows, while `-p debug` shows the outage's debug lines; the core back
# whole: the status line says so.
light=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
start_light A "$light" 37
in_net curl -sS --max-time 5 -o /dev/null -X PUT -d '{"brightness":63}' "http://$CORE_A_HTTP/v1/devices?id=$light"
step "the core of $unit@$light away, back with its gRPC side moved, back whole"
wait_for 30 "the status line of a healthy light" \
  status_is "$unit@$light" '^brightness 63 %; core: telemetry ok, lookups ok, bus ok$'
a_grpc=$CORE_A_GRPC a_http=$CORE_A_HTTP
outage_start=$(in_sys date '+%Y-%m-%d %H:%M:%S')
stop_core A
wait_for 15 "the status line of an unreachable core" \
  status_is "$unit@$light" '^brightness 63 %; core unreachable since [0-9:]{8}: telemetry ok, lookups failing, bus failing$'
echo "status: $(prop "$unit@$light" StatusText)"
# The core back on its HTTP port, its gRPC side on another one: a value set
# there is adopted, and its report fails.
core_up A 127.0.0.1:0 "$a_http"
in_net curl -sS --max-time 5 -o /dev/null -X PUT -d '{"brightness":44}' "http://$CORE_A_HTTP/v1/devices?id=$light"
wait_for 30 "the status line of a failing report" \
  status_is "$unit@$light" '^brightness 44 %; core: telemetry failing, lookups ok, bus ok$'
echo "status: $(prop "$unit@$light" StatusText)"
warnings=$(in_sys journalctl --no-pager -o cat -p warning -u "$unit@$light" --since "$outage_start")
grep -q ' WARN publish telemetry failed \[metric brightness err ' <<<"$warnings" ||
  { echo "$warnings" >&2; fail "no failed report in journalctl -p warning"; }
! grep -q ' DEBUG ' <<<"$warnings" || fail "journalctl -p warning shows debug lines"
debug_lines=$(in_sys journalctl --no-pager -o cat -p debug -u "$unit@$light" --since "$outage_start" |
  grep -c ' DEBUG driver-messages poll failed ' || true)
[ "$debug_lines" -gt 0 ] || fail "journalctl -p debug shows no debug line of the outage"
priorities=$(in_sys journalctl --no-pager -o json -u "$unit@$light" --since "$outage_start" |
  jq -r 'select(.MESSAGE | type == "string") | (.MESSAGE | capture(" (?<l>DEBUG|INFO|WARN|ERROR) ").l // empty) + "=" + .PRIORITY' |
  sort -u | tr '\n' ' ')
[ "$priorities" = "DEBUG=7 WARN=4 " ] || fail "levels and journal priorities: $priorities"
echo "journalctl -p warning: $(grep -c . <<<"$warnings") lines, the failed report among them, no debug line;" \
  "-p debug: $debug_lines poll failures; priorities $priorities"
# The core back whole: reports flow again (the first one may still meet the
# connection on its way back).
stop_core A
core_up A "$a_grpc" "$a_http"
t0=$SECONDS
for v in 45 46 47 48 49 50; do
  in_net curl -sS --max-time 5 -o /dev/null -X PUT -d "{\"brightness\":$v}" "http://$CORE_A_HTTP/v1/devices?id=$light"
  deadline=$((SECONDS + 5))
  until status_is "$unit@$light" "^brightness $v %; core: telemetry ok, lookups ok, bus ok\$" ||
    [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
  status_is "$unit@$light" "^brightness $v %; core: telemetry ok, lookups ok, bus ok\$" && break
done
status_is "$unit@$light" 'core: telemetry ok, lookups ok, bus ok$' ||
  fail "the status line after the core came back: $(prop "$unit@$light" StatusText)"
echo "core back: status '$(prop "$unit@$light" StatusText)' within $((SECONDS - t0)) s"
