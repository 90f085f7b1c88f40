# Installing the package again (as an upgrade does) starts the running
# lights again, each stopped in order first (its status line written).
core_up A 127.0.0.1:0 127.0.0.1:0
start_enabled_and_house A
step "apt-get install --reinstall ./$name: the running lights start again on the new executable"
pid_before=$(prop "$unit@$light_a" MainPID)
t0=$SECONDS
install_package reinstall.log --reinstall
pid_after=$(prop "$unit@$light_a" MainPID)
[ "$pid_after" != "$pid_before" ] && [ "$pid_after" != 0 ] || fail "$light_a was not started again ($pid_before -> $pid_after)"
active=$(in_sys systemctl list-units --plain --no-legend --state=active "$unit@*" | wc -l)
if [ "$active" -ne $((house + 1)) ]; then
  in_sys systemctl list-units --all --plain --no-legend "$unit@*" | grep -v ' active ' >&2 || true
  show_unit "$(in_sys systemctl list-units --all --plain --no-legend "$unit@*" | grep -v ' active ' | awk 'NR == 1 { print $1 }')" >&2
  fail "$active of $((house + 1)) lights active after the upgrade"
fi
stopped=$(stopped_in_order 1)
[ "$stopped" -eq $((house + 1)) ] || fail "$stopped of $((house + 1)) lights wrote their status line at the restart"
echo "all $active lights active again (pid of $light_a $pid_before -> $pid_after), $((SECONDS - t0)) s"
