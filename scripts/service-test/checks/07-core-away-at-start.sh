# The core away at start (a light whose own .env names a core that is not
# up, by a name from /etc/hosts, while the shared settings name one that
# is): `systemctl start` does not return it active; the instance exits with
# status 2, is started again, and runs and reports once that core is up.
light_b=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
use_core A
step "$unit@$light_b with its core away at start"
# Free ports for core B: taken by a dev_core that stops at once.
core_up B 127.0.0.1:0 127.0.0.1:0
stop_core B
b_grpc=ldd-core.test:${CORE_B_GRPC##*:}
b_http=http://ldd-core.test:${CORE_B_HTTP##*:}
write_config "$light_b" 21
printf 'CORE_GRPC_ADDR=%s\nCORE_HTTP_ADDR=%s\n' "$b_grpc" "$b_http" >"$root/etc/light-dimmer-driver/$light_b.env"
t0=$SECONDS
# Never ready, so never active: the start job fails or waits on.
if in_sys timeout 15 systemctl start "$unit@$light_b"; then
  fail "systemctl start returned $light_b active with its core away"
fi
state=$(in_sys systemctl is-active "$unit@$light_b" || true)
[ "$state" != active ] || fail "$light_b is active with its core away"
echo "systemctl start: not active with the core away ($state)"
wait_for 40 "a restart of $light_b after its start failed" restarts_above "$unit@$light_b" 0
journal_of "$unit@$light_b" | grep -q 'Main process exited, code=exited, status=2/' ||
  { show_unit "$unit@$light_b"; fail "no exit with status 2 in the journal"; }
grep -m1 'dial core grpc' <(journal_of "$unit@$light_b") || true
echo "exited with status 2 and was started again ($(prop "$unit@$light_b" NRestarts) restarts after $((SECONDS - t0)) s)"
core_up B "${CORE_B_GRPC}" "${CORE_B_HTTP}"
t0=$SECONDS
wait_reports "$CORE_B_HTTP" 0 21 DRIVER 40 "$light_b" || { show_unit "$unit@$light_b"; fail "no report once the core is up"; }
in_sys systemctl is-active --quiet "$unit@$light_b" || fail "$light_b is not active"
echo "core up: reported 21 (DRIVER) after $((SECONDS - t0)) s, active (NRestarts $(prop "$unit@$light_b" NRestarts))"
