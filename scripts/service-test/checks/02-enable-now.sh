# A light started with `systemctl enable --now` (Type=notify) is active only
# once it is ready: when the command returns, its initial report is at
# dev_core already; its status line (`systemctl status`) names its
# brightness and the core's state; a desired value set there is followed
# (core addresses from /etc/default/light-dimmer-driver, by "localhost").
light=$(light_id 1)
step "systemctl enable --now $unit@$light"
core_up A 127.0.0.1:0 127.0.0.1:0
use_core A
write_config "$light" 37
after=$(feed_seq "$CORE_A_HTTP")
t0=$(now_s)
in_sys systemctl enable --now "$unit@$light" 2>&1
start_s=$(since "$t0")
[ "$(in_sys systemctl is-active "$unit@$light")" = active ] || { show_unit "$unit@$light"; fail "not active"; }
[ "$(prop "$unit@$light" Type)" = notify ] || fail "the unit is not Type=notify"
# Ready means reported: the report is there at once (one look, no waiting).
wait_reports "$CORE_A_HTTP" "$after" 37 DRIVER 0 "$light" ||
  { show_unit "$unit@$light"; fail "active before its initial report reached the core"; }
echo "active after $start_s s (systemctl enable --now), the initial report 37 (DRIVER) already there"
wait_for 30 "the status line of a healthy light" \
  status_is "$unit@$light" '^brightness 37 %; core: telemetry ok, lookups ok, bus ok$'
echo "status: $(prop "$unit@$light" StatusText)"
after=$(feed_seq "$CORE_A_HTTP")
in_net curl -sS --max-time 5 -o /dev/null -X PUT -d '{"brightness":63}' "http://$CORE_A_HTTP/v1/devices?id=$light"
t0=$SECONDS
wait_reports "$CORE_A_HTTP" "$after" 63 USER 30 "$light" || { show_unit "$unit@$light"; fail "desired value not followed"; }
echo "desired value 63 followed (USER) within $((SECONDS - t0)) s"
