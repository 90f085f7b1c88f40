# `systemctl kill -s SIGKILL`: systemd starts the light again, it reports
# again (its initial value and the desired one it follows).
light=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
start_light A "$light" 37
after=$(feed_seq "$CORE_A_HTTP")
in_net curl -sS --max-time 5 -o /dev/null -X PUT -d '{"brightness":63}' "http://$CORE_A_HTTP/v1/devices?id=$light"
wait_reports "$CORE_A_HTTP" "$after" 63 USER 30 "$light" || { show_unit "$unit@$light"; fail "desired value not followed"; }
step "systemctl kill -s SIGKILL $unit@$light"
main_pid=$(prop "$unit@$light" MainPID)
restarts=$(prop "$unit@$light" NRestarts)
after=$(feed_seq "$CORE_A_HTTP")
t0=$SECONDS
in_sys systemctl kill -s SIGKILL "$unit@$light"
wait_for 30 "a restart after SIGKILL" restarts_above "$unit@$light" "$restarts"
wait_for 30 "active again after SIGKILL" in_sys systemctl is-active --quiet "$unit@$light"
new_pid=$(prop "$unit@$light" MainPID)
[ "$new_pid" != "$main_pid" ] || fail "the same main process after SIGKILL"
wait_reports "$CORE_A_HTTP" "$after" 37 DRIVER 30 "$light" || { show_unit "$unit@$light"; fail "no report after the restart"; }
wait_reports "$CORE_A_HTTP" "$after" 63 USER 30 "$light" || { show_unit "$unit@$light"; fail "no desired value after the restart"; }
echo "started again (NRestarts $restarts -> $(prop "$unit@$light" NRestarts), pid $main_pid -> $new_pid)," \
  "reported 37 (DRIVER) and 63 (USER) within $((SECONDS - t0)) s"
