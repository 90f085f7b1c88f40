# The sandbox holds: the driver runs as a non-root user without
# capabilities, with no_new_privs and a seccomp filter; a probe with the
# same unit (only its command replaced) can write nowhere but its private
# /tmp; the exposure `systemd-analyze security` reports for the running
# unit is EXPECTED_EXPOSURE.
light=$(light_id 1)
core_up A 127.0.0.1:0 127.0.0.1:0
start_light A "$light" 37
step "the sandbox of $unit@$light"
main_pid=$(prop "$unit@$light" MainPID)
status=$(in_sys cat "/proc/$main_pid/status")
uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
grep -E '^(Uid|Gid|CapEff|CapBnd|NoNewPrivs|Seccomp|Threads|VmRSS):' <<<"$status" | tr '\n' ' ' | tr -s '\t ' ' '
echo
[ "$uid" -ne 0 ] || fail "the driver runs as root"
grep -q '^CapEff:[[:space:]]*0000000000000000$' <<<"$status" || fail "the driver has capabilities"
grep -q '^CapBnd:[[:space:]]*0000000000000000$' <<<"$status" || fail "the driver's bounding set is not empty"
grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" || fail "no_new_privs is not set"
grep -q '^Seccomp:[[:space:]]*2$' <<<"$status" || fail "no seccomp filter"
echo "MemoryMax=$(prop "$unit@$light" MemoryMax) TasksMax=$(prop "$unit@$light" TasksMax)" \
  "(not enforced here: no controllers on this cgroup2 hierarchy)"
# The probe: an instance of the same unit whose command only tries to write
# (and says nothing to systemd: Type=exec, no watchdog).
probe="probe-0000-4000-8000-000000000000"
mkdir -p "$root/etc/systemd/system/$unit@$probe.service.d"
cat >"$root/etc/systemd/system/$unit@$probe.service.d/probe.conf" <<'PROBE'
[Service]
Type=exec
WatchdogSec=0
ExecStart=
ExecStart=/bin/sh -c 'echo uid=$$(id -u); for d in / /etc /etc/light-dimmer-driver /usr /var /var/tmp /var/lib /root /home /run /srv /opt /dev /dev/shm /tmp; do if (: >"$$d/.ldd-probe") 2>/dev/null; then echo "writable $$d"; else echo "refused $$d"; fi; done'
Restart=no
PROBE
in_sys systemctl daemon-reload
in_sys systemctl start --wait "$unit@$probe" || { show_unit "$unit@$probe"; fail "the probe failed"; }
probe_out=$(journal_of "$unit@$probe" | grep -E '^(uid=|writable|refused)')
echo "$probe_out" | tr '\n' ' '
echo
# Writable are only the instance's own /tmp and /var/tmp (PrivateTmp),
# which the system does not see.
writable=$(sed -n 's/^writable //p' <<<"$probe_out" | tr '\n' ' ')
[ "$writable" = "/var/tmp /tmp " ] ||
  fail "the probe could write to: $writable(only its private /tmp and /var/tmp expected)"
[ "$(sed -n 's/^uid=//p' <<<"$probe_out")" != 0 ] || fail "the probe ran as root"
for d in /tmp /var/tmp; do
  ! in_sys test -e "$d/.ldd-probe" || fail "the probe's $d is the system's"
done
rm -rf "$root/etc/systemd/system/$unit@$probe.service.d"
in_sys systemctl daemon-reload
running=$(in_sys systemd-analyze security --no-pager "$unit@$light.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \(.*\)/\1 \2/p')
echo "exposure of the running unit: $running"
[ "${running%% *}" = "$expected_exposure" ] || fail "exposure '$running', expected $expected_exposure"
