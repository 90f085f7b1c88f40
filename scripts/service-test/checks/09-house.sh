# A house: HOUSE_LIGHTS (30) instances started at once are all ready
# (active) when `systemctl start` returns, report, and all follow one
# dimming.set on the bus.
core_up A 127.0.0.1:0 127.0.0.1:0
use_core A
step "a house of $house lights started at once"
lights=()
for i in $(seq 1 "$house"); do
  lights+=("$(light_id "$i")")
  write_config "${lights[-1]}" 50
done
after=$(feed_seq "$CORE_A_HTTP")
t0=$(now_s)
in_sys systemctl start "${lights[@]/#/$unit@}"
house_s=$(since "$t0")
# Returned: every light ready, so active and reported.
active=$(in_sys systemctl list-units --plain --no-legend --state=active "$unit@$(light_prefix)-*" | wc -l)
[ "$active" -eq "$house" ] || fail "$active of $house lights active when systemctl start returned"
wait_reports "$CORE_A_HTTP" "$after" 50 DRIVER 0 "${lights[@]}" || fail "not every light of the house reported"
echo "$house ready (active) and reported 50 (DRIVER) when systemctl start returned after $house_s s"
# Once every light holds a poll on the bus, one dimming.set reaches them all.
wait_for 60 "$house held polls on the bus" polls_held "$CORE_A_HTTP" "$house"
after=$(feed_seq "$CORE_A_HTTP")
in_net curl -sS --max-time 5 -o /dev/null -X POST "http://$CORE_A_HTTP/v1/driver-messages" \
  -d '{"source_driver_id":"dev_panel","target_driver_id":"light_dimmer","type":"dimming.set","payload_json":{"value":71}}'
t0=$SECONDS
wait_reports "$CORE_A_HTTP" "$after" 71 DRIVER 60 "${lights[@]}" || fail "not every light followed the message"
echo "all $house followed one dimming.set to 71 (DRIVER) within $((SECONDS - t0)) s"
