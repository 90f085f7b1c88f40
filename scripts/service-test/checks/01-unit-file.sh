# The installed unit passes `systemd-analyze verify` and rates at most 2.0
# in `systemd-analyze security --offline=true`.
light=$(light_id 1)
step "systemd-analyze verify and security --offline=true of the installed unit"
out=$(in_sys systemd-analyze verify "$unit@$light.service" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
echo "systemd-analyze verify $unit@$light.service: passed, nothing to say"
offline=$(in_sys systemd-analyze security --offline=true --no-pager "/usr/lib/systemd/system/$unit@.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \(.*\)/\1 \2/p')
echo "offline exposure: $offline"
awk -v e="${offline%% *}" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "the offline exposure '$offline' is above 2.0"
