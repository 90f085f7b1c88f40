# `apt-get remove` stops every running instance in order: none left, each
# wrote its status line, none failed, systemd no longer knows the unit, and
# the link that enabled a light stays (only a purge drops it).
core_up A 127.0.0.1:0 127.0.0.1:0
start_enabled_and_house A
step "apt-get remove $unit, with $((house + 1)) lights running"
t0=$SECONDS
in_sys apt-get remove -y -q "$unit" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
left=$(in_sys systemctl list-units --plain --no-legend "$unit@*" | grep -v ' inactive ' || true)
[ -z "$left" ] || fail "instances left after the removal: $left"
procs=$(in_sys sh -c 'for c in /proc/[0-9]*/comm; do cat "$c"; done 2>/dev/null' | grep -c '^light_dimmer_d' || true)
[ "$procs" -eq 0 ] || fail "$procs driver processes left after the removal"
# Each light that ran wrote its status line once more, and none ended
# failed.
stopped=$(stopped_in_order 1)
[ "$stopped" -eq $((house + 1)) ] || fail "$stopped of $((house + 1)) lights wrote their status line at the removal"
failed=$(in_sys systemctl list-units --all --plain --no-legend --state=failed "$unit@*" || true)
[ -z "$failed" ] || fail "failed after the removal: $failed"
[ "$(prop "$unit@$light_a" LoadState)" = not-found ] || fail "systemd still knows the unit after the removal"
echo "apt-get remove: every instance stopped in order, the unit gone from systemd, $((SECONDS - t0)) s"
[ -L "$root/etc/systemd/system/multi-user.target.wants/$unit@$light_a.service" ] ||
  fail "removal dropped the link that enabled $light_a"
