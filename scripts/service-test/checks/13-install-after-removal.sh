# Installing the package again after a removal starts the enabled light
# again (and only it: the house was started, not enabled), and it reports;
# purge then drops the links that enabled it and the conffile.
core_up A 127.0.0.1:0 127.0.0.1:0
start_enabled_and_house A
in_sys apt-get remove -y -q "$unit" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
step "apt-get install ./$name after the removal: the enabled light runs again"
after=$(feed_seq "$CORE_A_HTTP")
t0=$SECONDS
install_package install-again.log
echo "is-enabled: $(in_sys systemctl is-enabled "$unit@$light_a" || true)," \
  "is-active: $(in_sys systemctl is-active "$unit@$light_a" || true)"
in_sys systemctl is-active --quiet "$unit@$light_a" || { show_unit "$unit@$light_a"; fail "$light_a is not active again"; }
wait_reports "$CORE_A_HTTP" "$after" 37 DRIVER 30 "$light_a" || { show_unit "$unit@$light_a"; fail "$light_a does not report again"; }
active=$(in_sys systemctl list-units --plain --no-legend --state=active "$unit@*" | awk '{ print $1 }')
[ "$active" = "$unit@$light_a.service" ] || fail "active after the install, expected only $light_a: $(echo $active)"
echo "$light_a (enabled) active again and reported its initial 37 (DRIVER); none of the house (not enabled)," \
  "$((SECONDS - t0)) s"

in_sys apt-get purge -y -q "$unit" >/dev/null
[ "$(in_sys systemctl is-active "$unit@$light_a" || true)" = inactive ] || fail "$light_a still runs after the purge"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/$unit@$light_a.service" ] &&
  [ ! -e "$root/etc/default/light-dimmer-driver" ] || fail "purge left the enablement link or the conffile"
echo "apt-get purge: the conffile and the enablement link gone"
