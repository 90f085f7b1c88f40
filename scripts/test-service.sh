#!/usr/bin/env bash
# make test-service: the amd64 package under a real systemd. Boots systemd
# as PID 1 of its own PID, mount and network namespace on a Debian 12 root (with
# systemd and dbus), installs build-package/package/light-dimmer-driver_*.deb
# there with `apt-get install ./<file>` and drives the unit
# light-dimmer-driver@.service with systemctl against dev_core
# (build/bin/dev_core) on the loopback of the booted system's own network
# namespace. Checks, each within a time limit:
#   1. the installed unit passes `systemd-analyze verify` and rates at most
#      2.0 in `systemd-analyze security --offline=true`;
#   2. a light started with `systemctl enable --now` (Type=notify) is active
#      only once it is ready: when the command returns, its initial report is
#      at dev_core already; its status line (`systemctl status`) names its
#      brightness and the core's state; a desired value set there is followed
#      (core addresses from /etc/default/light-dimmer-driver, by "localhost");
#   3. the sandbox holds: the driver runs as a non-root user without
#      capabilities, with no_new_privs and a seccomp filter; a probe with the
#      same unit (only its command replaced) can write nowhere but its
#      private /tmp; the exposure `systemd-analyze security` reports for the
#      running unit is EXPECTED_EXPOSURE;
#   4. `systemctl kill -s SIGKILL`: systemd starts the light again, it
#      reports again;
#   4a. a core outage: the light's status line says since when the core is
#      unreachable; the core back with its gRPC side moved (a new port): the
#      failed report is a warning in `journalctl -p warning`, where no debug
#      line shows, while `-p debug` shows the outage's debug lines; the core
#      back whole: the status line says so;
#   4b. the watchdog (a light of its own with WatchdogSec=3s by a drop-in):
#      keep-alives arrive while it runs; stopped with SIGSTOP (a hung
#      process) it is killed and started again. With SERVICE_REAL_WATCHDOG=1
#      the same for a light with the unit's own values, timed;
#   5. the core away at start (a light whose own .env names a core that is
#      not up, by a name from /etc/hosts): `systemctl start` does not return
#      it active; the instance exits with status 2, is started again, and
#      runs and reports once that core is up;
#   6. `systemctl stop`: exit status 0, {"status":"stopped"} in the journal,
#      the unit inactive (not failed), within TimeoutStopSec;
#   7. a house: HOUSE_LIGHTS (30) instances started at once are all ready
#      (active) when `systemctl start` returns, report, and all follow one
#      dimming.set on the bus;
#   8. installing the package again (as an upgrade does) starts the running
#      lights again;
#   9. `apt-get remove` stops every running instance in order;
#  10. installing the package again after that removal starts the enabled
#      light again (and only it: the house was started, not enabled), and it
#      reports; purge then drops the links that enabled it and the conffile.
# With SERVICE_OUTAGE_SECONDS=N (0: skipped), before the removal: a light's
# core away for N seconds, and the lines and bytes the journal kept of it.
#
# How systemd boots here (the machine itself does not run systemd):
#   - a cgroup of its own on the host's cgroup2 hierarchy (where the host
#     has a hybrid layout, that is /sys/fs/cgroup/unified; no controllers
#     there, so MemoryMax and TasksMax are set but not enforced in this
#     test), entered before `unshare --cgroup` so that it becomes the
#     namespace's root;
#   - `unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup`:
#     UTS and IPC of its own so that the booted system's hostname cannot
#     change the host's; a network namespace of its own (only its loopback,
#     brought up before the boot), so that the network settings of the booted
#     system are not the host's (systemd raises net.unix.max_dgram_qlen to
#     512 as it boots, where it can: the host's value is one that tests
#     read). dev_core runs in that namespace (`nsenter -t <its pid> -n`), and
#     so does every request to it; apt-get, which needs the mirror, runs in
#     the host's;
#   - inside (this script again, with --pid1 ROOT): the root bind-mounted on
#     itself, proc (its /proc/sys read-only, so no sysctl reaches the host),
#     sysfs read-only (no udev), cgroup2 on /sys/fs/cgroup, a tmpfs /dev
#     holding the basic nodes bound from the host's and a new devpts, tmpfs
#     on /run and /tmp; then pivot_root into the root, the old root
#     unmounted, and exec of /lib/systemd/systemd --system with
#     container=ldd-test in its environment and CAP_SYS_MODULE and
#     CAP_SYS_TIME out of its bounding set (setpriv), so that nothing it
#     starts loads modules into or sets the clock of the host's kernel.
#     Without the pivot_root (a chroot), units with ProtectSystem, PrivateTmp
#     or DynamicUser fail with status 226;
#   - `nsenter -t <its pid> -m -u -i -p -C` runs systemctl, journalctl and
#     apt-get in it (its network namespace left out).
# Every exit (trap) kills that PID 1 (which ends everything in its PID
# namespace; the mounts go with the mount namespace), stops dev_core and
# removes the cgroup.
#
# The root is made once with `debootstrap --variant=minbase
# --include=systemd,dbus,man-db bookworm` (man-db: systemd-analyze verify
# looks up the unit's manual page) from the Debian mirror apt on this
# machine uses, and kept in SVCROOT (build/svcroot) for the next run; every
# run first purges what the previous run installed. Remove the directory to
# start from scratch. Needs root, debootstrap, curl, jq, systemd-analyze and
# network access to the mirror.
set -euo pipefail

# --- PID 1 of the new namespaces: mount what systemd needs, boot it --------
if [ "${1:-}" = --pid1 ]; then
  root=$2
  ip link set lo up
  mount --make-rprivate /
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --bind "$root/proc/sys" "$root/proc/sys"
  mount -o remount,bind,ro "$root/proc/sys"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  mount -t tmpfs -o mode=755,nosuid tmpfs "$root/dev"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
  cd "$root"
  mkdir -p .oldroot
  pivot_root . .oldroot
  umount -l /.oldroot
  rmdir /.oldroot
  exec env -i container=ldd-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    setpriv --bounding-set=-sys_module,-sys_time --inh-caps=-all \
    /lib/systemd/systemd --system
fi

cd "$(dirname "$0")/.."
self=$PWD/scripts/test-service.sh
root=${SVCROOT:-build/svcroot}
pkg_dir=${PACKAGE_DIR:-build-package/package}
core_bin=${DEV_CORE:-build/bin/dev_core}
house=${HOUSE_LIGHTS:-30}
# What `systemd-analyze security` rates the running unit (and the unit file,
# offline): 1.1 of 10, "OK" (AF_UNIX, allowed for the notification socket,
# left it there). A change of the unit's sandbox changes it.
expected_exposure=${EXPECTED_EXPOSURE:-1.1}
unit=light-dimmer-driver
t_start=$SECONDS

fail() {
  echo "test-service: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, namespaces, mounts)"
deb=$(ls "$pkg_dir"/light-dimmer-driver_*_amd64.deb 2>/dev/null || true)
if [ -z "$deb" ] || [ "$(wc -l <<<"$deb")" -ne 1 ]; then
  fail "expected one light-dimmer-driver_*_amd64.deb in $pkg_dir (make package)"
fi
[ -x "$core_bin" ] || fail "$core_bin is missing (cmake --build --preset default --target dev_core)"
for tool in curl jq debootstrap unshare nsenter ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh --package)"
done
cgroot=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ -n "$cgroot" ] || fail "no cgroup2 hierarchy is mounted on this machine"

# --- the root ----------------------------------------------------------------
suites=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
  awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u)
mirror=$(awk '$2 == "bookworm" {print $1; exit}' <<<"$suites")
[ -n "$mirror" ] || fail "apt on this machine has no source for bookworm to debootstrap from"

if [ ! -f "$root/.ldd-svc-ready" ]; then
  step "debootstrap --variant=minbase --include=systemd,dbus,man-db bookworm $root $mirror"
  if grep -q " $(realpath -m "$root")/" /proc/mounts; then
    fail "something is still mounted under $root; unmount it first"
  fi
  rm -rf --one-file-system "$root"
  mkdir -p "$(dirname "$root")"
  t0=$SECONDS
  debootstrap --variant=minbase --include=systemd,dbus,man-db bookworm "$root" "$mirror" \
    >"$root.debootstrap.log" 2>&1 || {
    tail -n 30 "$root.debootstrap.log" >&2
    fail "debootstrap failed (log: $root.debootstrap.log)"
  }
  awk '{print "deb " $1 " " $2 " main"}' <<<"$suites" >"$root/etc/apt/sources.list"
  # A throw-away root: dpkg need not sync every file it unpacks.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/ldd-unsafe-io"
  touch "$root/.ldd-svc-ready"
  echo "the root made: $((SECONDS - t0)) s"
fi
root=$(realpath "$root")
# debootstrap writes no /etc/hosts; a controller has one. ldd-core.test is
# the name by which one light finds its core.
printf '127.0.0.1\tlocalhost ldd-core.test\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The journal of each boot starts empty: kept in /run only.
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/ldd-volatile.conf"
rm -rf --one-file-system "$root/var/log/journal"

# --- what every exit takes down ------------------------------------------------
work=$(mktemp -d)
cg=
unshare_pid=
pid1=
core_pids=()
teardown() {
  local rc=$? p i
  for p in "${core_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # unshare waits for its child, the PID 1, and then ends itself.
  if [ -n "$pid1" ]; then kill -KILL "$pid1" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  for i in $(seq 1 50); do
    { [ -n "$unshare_pid" ] && kill -0 "$unshare_pid" 2>/dev/null; } || break
    sleep 0.1
  done
  if [ -n "$unshare_pid" ]; then kill -KILL "$unshare_pid" 2>/dev/null || true; fi
  if [ -n "$cg" ] && [ -d "$cg" ]; then
    # The kernel empties the cgroups as the killed processes go.
    for i in $(seq 1 50); do
      find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null || true
      [ -d "$cg" ] || break
      sleep 0.1
    done
    [ ! -d "$cg" ] || echo "test-service: could not remove $cg" >&2
  fi
  rm -f "$root/root/$(basename "$deb")"
  rm -rf "$work"
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

# --- dev_core on the booted system's loopback ----------------------------------
# in_net COMMAND...: COMMAND in the booted system's network namespace.
in_net() { nsenter -t "$pid1" -n "$@"; }
# start_core NAME GRPC HTTP: starts dev_core (port 0: a free one), sets
# CORE_<NAME>_PID, _GRPC and _HTTP (the addresses it got).
start_core() {
  local name=$1 out=$work/core-$1.out listening="" i
  # A core of the same name started before left its line here.
  rm -f "$out"
  # nsenter itself becomes dev_core (no fork for a network namespace), so
  # $! is dev_core's.
  nsenter -t "$pid1" -n "$core_bin" --grpc-addr "$2" --http-addr "$3" >"$out" 2>&1 </dev/null &
  local pid=$!
  core_pids+=("$pid")
  for i in $(seq 1 100); do
    listening=$(grep -m1 '^dev_core listening ' "$out" 2>/dev/null || true)
    [ -n "$listening" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$listening" ] || { cat "$out" >&2; fail "dev_core $name did not start"; }
  printf -v "CORE_${name}_PID" %s "$pid"
  printf -v "CORE_${name}_GRPC" %s "$(sed -n 's/.* grpc=\([^ ]*\).*/\1/p' <<<"$listening")"
  printf -v "CORE_${name}_HTTP" %s "$(sed -n 's/.* http=\([^ ]*\).*/\1/p' <<<"$listening")"
}
stop_core() {
  local pid_var=CORE_$1_PID
  kill -TERM "${!pid_var}" 2>/dev/null || true
  wait "${!pid_var}" 2>/dev/null || true
}

# feed_seq HTTP: the newest journal sequence number of that dev_core.
feed_seq() {
  in_net curl -sS --max-time 5 "http://$1/dev/feed?kind=telemetry&tail=1&limit=1" | jq -r .next_after
}
# wait_reports HTTP AFTER VALUE SOURCE LIMIT_S DEVICE...: waits until each
# device has a brightness report of VALUE with SOURCE newer than AFTER.
wait_reports() {
  local http=$1 after=$2 value=$3 source=$4 limit=$5
  shift 5
  local want missing deadline=$((SECONDS + limit)) seen=$work/seen
  want=$(printf '%s\n' "$@" | sort -u)
  : >"$seen"
  while :; do
    in_net curl -sS --max-time 5 \
      "http://$http/dev/feed?kind=telemetry&metric=brightness&after=$after&limit=1000&wait_ms=1000" \
      >"$work/feed.json" 2>/dev/null || { sleep 0.5; continue; }
    jq -r --argjson v "$value" --arg s "$source" \
      '.entries[] | select(.value_num == $v and .tags.source == $s) | .device' "$work/feed.json" >>"$seen"
    after=$(jq -r .next_after "$work/feed.json")
    missing=$(comm -23 <(echo "$want") <(sort -u "$seen"))
    [ -z "$missing" ] && return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "no report of $value ($source) within $limit s from: $(echo $missing)" >&2
      return 1
    fi
  done
}

# --- the booted system -----------------------------------------------------------
in_sys() {
  nsenter -t "$pid1" -m -u -i -p -C \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    "$@" </dev/null
}
prop() { in_sys systemctl show -p "$2" --value "$1"; }
# install_package LOG [OPTION...]: apt-get install [OPTION...] ./<the package>
# in the booted root; apt-get's output in $work/LOG, shown when it fails.
install_package() {
  local log=$work/$1
  shift
  cp "$deb" "$root/root/$name"
  in_sys sh -c 'cd /root && apt-get install "$@" -y -q "./$0"' "$name" "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "apt-get install $* ./$name failed"
  }
  rm -f "$root/root/$name"
}
# wait_for LIMIT_S DESCRIPTION COMMAND...: until COMMAND succeeds.
wait_for() {
  local limit=$1 what=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within $limit s"
    sleep 0.2
  done
}
restarts_above() { [ "$(prop "$1" NRestarts)" -gt "$2" ]; }
polls_held() { [ "$(in_net curl -sS --max-time 5 "http://$1/dev/bus" | jq .held_polls)" -ge "$2" ]; }
journal_of() { in_sys journalctl --no-pager -o cat -u "$1"; }
# status_is UNIT REGEX: the unit's status line (STATUS= of the notify
# protocol) matches REGEX.
status_is() { grep -Eq -- "$2" <<<"$(prop "$1" StatusText)"; }
# keep_alive_after UNIT T: systemd took a keep-alive after monotonic time T.
keep_alive_after() { [ "$(prop "$1" WatchdogTimestampMonotonic)" -gt "$2" ]; }
# now_s: seconds since the epoch, with fractions.
now_s() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now_s)" 'BEGIN { printf "%.1f", b - a }'; }
show_unit() {
  in_sys systemctl status --no-pager -n 0 "$1" 2>&1 | head -n 8 || true
  in_sys journalctl --no-pager -o short-precise -n 30 -u "$1" || true
}

step "booting systemd as PID 1 of new namespaces on $root"
t0=$SECONDS
cg=$cgroot/ldd-test-service.$$
mkdir "$cg"
(
  echo "$BASHPID" >"$cg/cgroup.procs"
  exec unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup bash "$self" --pid1 "$root"
) >"$work/boot.log" 2>&1 </dev/null &
unshare_pid=$!
disown "$unshare_pid"
for i in $(seq 1 100); do
  pid1=$(pgrep -P "$unshare_pid" || true)
  [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ] && break
  pid1=
  kill -0 "$unshare_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$pid1" ] || { cat "$work/boot.log" >&2; fail "systemd did not start"; }
wait_for 60 "systemd's control socket" in_sys test -S /run/systemd/private
state=$(timeout 120 nsenter -t "$pid1" -m -u -i -p -C systemctl is-system-running --wait 2>&1 || true)
case $state in
  running | degraded) ;;
  *) in_sys systemctl --failed --no-pager >&2 || true; fail "the booted system is $state" ;;
esac
echo "systemd (pid $pid1 here) is $state after $((SECONDS - t0)) s"
if [ "$state" = degraded ]; then in_sys systemctl --failed --no-pager || true; fi

step "purging what the previous run installed, apt-get update"
t0=$SECONDS
in_sys apt-get purge -y -q "$unit" >/dev/null 2>&1 || true
in_sys apt-get autoremove --purge -y -q >/dev/null
in_sys sh -c 'rm -rf /etc/light-dimmer-driver'
if in_sys dpkg -s "$unit" >/dev/null 2>&1; then fail "$unit is still installed in $root"; fi
in_sys apt-get update -q >/dev/null
echo "purge and apt-get update: $((SECONDS - t0)) s"

name=$(basename "$deb")
step "apt-get install ./$name (in the booted root)"
t0=$SECONDS
install_package install.log
echo "apt-get install: $((SECONDS - t0)) s"
installed=$(in_sys systemctl list-units --all --plain --no-legend "$unit@*" || true)
[ -z "$installed" ] || fail "installing the package started instances: $installed"

# --- 1. the unit file ------------------------------------------------------------
light_a=5b0e7c1a-3f2d-4e8b-9c6a-1d2e3f4a5b6c
light_b=8d4f2e6a-1b3c-4d5e-8f70-9a1b2c3d4e5f
step "1. systemd-analyze verify and security --offline=true of the installed unit"
out=$(in_sys systemd-analyze verify "$unit@$light_a.service" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
echo "systemd-analyze verify $unit@$light_a.service: passed, nothing to say"
offline=$(in_sys systemd-analyze security --offline=true --no-pager "/usr/lib/systemd/system/$unit@.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \(.*\)/\1 \2/p')
echo "offline exposure: $offline"
awk -v e="${offline%% *}" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "the offline exposure '$offline' is above 2.0"

# --- 2. one light, started and enabled the documented way --------------------------
step "2. systemctl enable --now $unit@$light_a"
start_core A 127.0.0.1:0 127.0.0.1:0
grpc_port=${CORE_A_GRPC##*:}
http_port=${CORE_A_HTTP##*:}
# The shared settings: the conffile's commented lines, then the core (by
# "localhost": resolved from /etc/hosts under the unit's address families).
printf '\nCORE_GRPC_ADDR=localhost:%s\nCORE_HTTP_ADDR=http://localhost:%s\n' "$grpc_port" "$http_port" \
  >>"$root/etc/default/light-dimmer-driver"
write_config() {  # UUID INITIAL: the light's configuration file, readable by its dynamic user
  printf '{"initial_brightness":%s}\n' "$2" >"$root/etc/light-dimmer-driver/$1.json"
  chmod 0644 "$root/etc/light-dimmer-driver/$1.json"
}
write_config "$light_a" 37
after=$(feed_seq "$CORE_A_HTTP")
t0=$(now_s)
in_sys systemctl enable --now "$unit@$light_a" 2>&1
start_s=$(since "$t0")
[ "$(in_sys systemctl is-active "$unit@$light_a")" = active ] || { show_unit "$unit@$light_a"; fail "not active"; }
[ "$(prop "$unit@$light_a" Type)" = notify ] || fail "the unit is not Type=notify"
# Ready means reported: the report is there at once (one look, no waiting).
wait_reports "$CORE_A_HTTP" "$after" 37 DRIVER 0 "$light_a" ||
  { show_unit "$unit@$light_a"; fail "active before its initial report reached the core"; }
echo "active after $start_s s (systemctl enable --now), the initial report 37 (DRIVER) already there"
wait_for 30 "the status line of a healthy light" \
  status_is "$unit@$light_a" '^brightness 37 %; core: telemetry ok, lookups ok, bus ok$'
echo "status: $(prop "$unit@$light_a" StatusText)"
after=$(feed_seq "$CORE_A_HTTP")
in_net curl -sS --max-time 5 -o /dev/null -X PUT -d '{"brightness":63}' "http://$CORE_A_HTTP/v1/devices?id=$light_a"
t0=$SECONDS
wait_reports "$CORE_A_HTTP" "$after" 63 USER 30 "$light_a" || { show_unit "$unit@$light_a"; fail "desired value not followed"; }
echo "desired value 63 followed (USER) within $((SECONDS - t0)) s"

# --- 3. the sandbox ----------------------------------------------------------------------
step "3. the sandbox of $unit@$light_a"
main_pid=$(prop "$unit@$light_a" MainPID)
status=$(in_sys cat "/proc/$main_pid/status")
uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
grep -E '^(Uid|Gid|CapEff|CapBnd|NoNewPrivs|Seccomp|Threads|VmRSS):' <<<"$status" | tr '\n' ' ' | tr -s '\t ' ' '
echo
[ "$uid" -ne 0 ] || fail "the driver runs as root"
grep -q '^CapEff:[[:space:]]*0000000000000000$' <<<"$status" || fail "the driver has capabilities"
grep -q '^CapBnd:[[:space:]]*0000000000000000$' <<<"$status" || fail "the driver's bounding set is not empty"
grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" || fail "no_new_privs is not set"
grep -q '^Seccomp:[[:space:]]*2$' <<<"$status" || fail "no seccomp filter"
echo "MemoryMax=$(prop "$unit@$light_a" MemoryMax) TasksMax=$(prop "$unit@$light_a" TasksMax)" \
  "(not enforced here: no controllers on this cgroup2 hierarchy)"
# The probe: an instance of the same unit whose command only tries to write
# (and says nothing to systemd: Type=exec, no watchdog).
probe="probe-0000-4000-8000-000000000000"
mkdir -p "$root/etc/systemd/system/$unit@$probe.service.d"
cat >"$root/etc/systemd/system/$unit@$probe.service.d/probe.conf" <<'EOF'
[Service]
Type=exec
WatchdogSec=0
ExecStart=
ExecStart=/bin/sh -c 'echo uid=$$(id -u); for d in / /etc /etc/light-dimmer-driver /usr /var /var/tmp /var/lib /root /home /run /srv /opt /dev /dev/shm /tmp; do if (: >"$$d/.ldd-probe") 2>/dev/null; then echo "writable $$d"; else echo "refused $$d"; fi; done'
Restart=no
EOF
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
running=$(in_sys systemd-analyze security --no-pager "$unit@$light_a.service" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \(.*\)/\1 \2/p')
echo "exposure of the running unit: $running"
[ "${running%% *}" = "$expected_exposure" ] || fail "exposure '$running', expected $expected_exposure"

# --- 4. SIGKILL -----------------------------------------------------------------------
step "4. systemctl kill -s SIGKILL $unit@$light_a"
restarts=$(prop "$unit@$light_a" NRestarts)
after=$(feed_seq "$CORE_A_HTTP")
t0=$SECONDS
in_sys systemctl kill -s SIGKILL "$unit@$light_a"
wait_for 30 "a restart after SIGKILL" restarts_above "$unit@$light_a" "$restarts"
wait_for 30 "active again after SIGKILL" in_sys systemctl is-active --quiet "$unit@$light_a"
new_pid=$(prop "$unit@$light_a" MainPID)
[ "$new_pid" != "$main_pid" ] || fail "the same main process after SIGKILL"
wait_reports "$CORE_A_HTTP" "$after" 37 DRIVER 30 "$light_a" || { show_unit "$unit@$light_a"; fail "no report after the restart"; }
wait_reports "$CORE_A_HTTP" "$after" 63 USER 30 "$light_a" || { show_unit "$unit@$light_a"; fail "no desired value after the restart"; }
echo "started again (NRestarts $restarts -> $(prop "$unit@$light_a" NRestarts), pid $main_pid -> $new_pid)," \
  "reported 37 (DRIVER) and 63 (USER) within $((SECONDS - t0)) s"

# --- 4a. a core outage: the status line and the journal's priorities ------------------
step "4a. the core of $unit@$light_a away, back with its gRPC side moved, back whole"
wait_for 30 "the status line after the restart" \
  status_is "$unit@$light_a" '^brightness 63 %; core: telemetry ok, lookups ok, bus ok$'
a_grpc=$CORE_A_GRPC a_http=$CORE_A_HTTP
outage_start=$(in_sys date '+%Y-%m-%d %H:%M:%S')
stop_core A
wait_for 15 "the status line of an unreachable core" \
  status_is "$unit@$light_a" '^brightness 63 %; core unreachable since [0-9:]{8}: telemetry ok, lookups failing, bus failing$'
echo "status: $(prop "$unit@$light_a" StatusText)"
# The core back on its HTTP port, its gRPC side on another one: a value set
# there is adopted, and its report fails.
start_core A 127.0.0.1:0 "$a_http"
in_net curl -sS --max-time 5 -o /dev/null -X PUT -d '{"brightness":44}' "http://$CORE_A_HTTP/v1/devices?id=$light_a"
wait_for 30 "the status line of a failing report" \
  status_is "$unit@$light_a" '^brightness 44 %; core: telemetry failing, lookups ok, bus ok$'
echo "status: $(prop "$unit@$light_a" StatusText)"
warnings=$(in_sys journalctl --no-pager -o cat -p warning -u "$unit@$light_a" --since "$outage_start")
grep -q ' WARN publish telemetry failed \[metric brightness err ' <<<"$warnings" ||
  { echo "$warnings" >&2; fail "no failed report in journalctl -p warning"; }
! grep -q ' DEBUG ' <<<"$warnings" || fail "journalctl -p warning shows debug lines"
debug_lines=$(in_sys journalctl --no-pager -o cat -p debug -u "$unit@$light_a" --since "$outage_start" |
  grep -c ' DEBUG driver-messages poll failed ' || true)
[ "$debug_lines" -gt 0 ] || fail "journalctl -p debug shows no debug line of the outage"
priorities=$(in_sys journalctl --no-pager -o json -u "$unit@$light_a" --since "$outage_start" |
  jq -r 'select(.MESSAGE | type == "string") | (.MESSAGE | capture(" (?<l>DEBUG|INFO|WARN|ERROR) ").l // empty) + "=" + .PRIORITY' |
  sort -u | tr '\n' ' ')
[ "$priorities" = "DEBUG=7 WARN=4 " ] || fail "levels and journal priorities: $priorities"
echo "journalctl -p warning: $(grep -c . <<<"$warnings") lines, the failed report among them, no debug line;" \
  "-p debug: $debug_lines poll failures; priorities $priorities"
# The core back whole: reports flow again (the first one may still meet the
# connection on its way back).
stop_core A
start_core A "$a_grpc" "$a_http"
t0=$SECONDS
for v in 45 46 47 48 49 50; do
  in_net curl -sS --max-time 5 -o /dev/null -X PUT -d "{\"brightness\":$v}" "http://$CORE_A_HTTP/v1/devices?id=$light_a"
  deadline=$((SECONDS + 5))
  until status_is "$unit@$light_a" "^brightness $v %; core: telemetry ok, lookups ok, bus ok\$" ||
    [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
  status_is "$unit@$light_a" "^brightness $v %; core: telemetry ok, lookups ok, bus ok\$" && break
done
status_is "$unit@$light_a" 'core: telemetry ok, lookups ok, bus ok$' ||
  fail "the status line after the core came back: $(prop "$unit@$light_a" StatusText)"
echo "core back: status '$(prop "$unit@$light_a" StatusText)' within $((SECONDS - t0)) s"

# --- 4b. the watchdog -----------------------------------------------------------------
light_w=0a7c3e5f-9b1d-4f2e-8a6c-3d5e7f9a1b2c
step "4b. the watchdog: $unit@$light_w (WatchdogSec=3s) stopped with SIGSTOP"
write_config "$light_w" 12
mkdir -p "$root/etc/systemd/system/$unit@$light_w.service.d"
printf '[Service]\nWatchdogSec=3\nTimeoutAbortSec=2\nRestartSec=1\n' \
  >"$root/etc/systemd/system/$unit@$light_w.service.d/watchdog.conf"
in_sys systemctl daemon-reload
# watchdog_restart UNIT LIMIT_S: SIGSTOP to its main process, then waits for
# the watchdog's restart and for the unit to be active again; sets
# watchdog_s to the time that took.
watchdog_restart() {
  local u=$1 limit=$2 pid restarts t0 ts
  pid=$(prop "$u" MainPID)
  restarts=$(prop "$u" NRestarts)
  # Keep-alives arrive while it runs.
  ts=$(prop "$u" WatchdogTimestampMonotonic)
  wait_for "$limit" "a keep-alive of $u" keep_alive_after "$u" "$ts"
  ts=$(prop "$u" WatchdogTimestampMonotonic)
  wait_for "$limit" "another keep-alive of $u" keep_alive_after "$u" "$ts"
  [ "$(prop "$u" NRestarts)" = "$restarts" ] || fail "$u was restarted while healthy"
  t0=$(now_s)
  in_sys systemctl kill -s SIGSTOP --kill-whom=main "$u"
  wait_for "$limit" "a restart of $u by the watchdog" restarts_above "$u" "$restarts"
  wait_for "$limit" "$u active again" in_sys systemctl is-active --quiet "$u"
  watchdog_s=$(since "$t0")
  [ "$(prop "$u" MainPID)" != "$pid" ] || fail "the same main process after the watchdog"
  # Read whole first: grep -q ends early, and pipefail would count the
  # writer's broken pipe as a failure.
  journal=$(journal_of "$u")
  grep -q 'Watchdog timeout' <<<"$journal" || { show_unit "$u"; fail "no watchdog timeout in the journal"; }
  grep -q "Failed with result 'watchdog'" <<<"$journal" || { show_unit "$u"; fail "no result 'watchdog'"; }
}
in_sys systemctl start "$unit@$light_w"
watchdog_restart "$unit@$light_w" 30
echo "keep-alives taken while it ran; after SIGSTOP: killed and active again within $watchdog_s s"
grep -E 'Watchdog timeout|SIGABRT|Killing|Failed with result|Scheduled restart' <<<"$journal" | head -n 6 || true
in_sys systemctl stop "$unit@$light_w"
rm -rf "$root/etc/systemd/system/$unit@$light_w.service.d"
in_sys systemctl daemon-reload
if [ "${SERVICE_REAL_WATCHDOG:-0}" = 1 ]; then
  step "4b. the watchdog with the unit's own values: $unit@$light_a stopped with SIGSTOP"
  watchdog_restart "$unit@$light_a" 120
  echo "WatchdogSec=$(prop "$unit@$light_a" WatchdogUSec): SIGSTOP to active again in $watchdog_s s"
fi

# --- 5. the core away at start --------------------------------------------------------
step "5. $unit@$light_b with its core away at start"
# Free ports for core B: taken by a dev_core that stops at once.
start_core B 127.0.0.1:0 127.0.0.1:0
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
start_core B "${CORE_B_GRPC}" "${CORE_B_HTTP}"
t0=$SECONDS
wait_reports "$CORE_B_HTTP" 0 21 DRIVER 40 "$light_b" || { show_unit "$unit@$light_b"; fail "no report once the core is up"; }
in_sys systemctl is-active --quiet "$unit@$light_b" || fail "$light_b is not active"
echo "core up: reported 21 (DRIVER) after $((SECONDS - t0)) s, active (NRestarts $(prop "$unit@$light_b" NRestarts))"

# --- 6. an orderly stop --------------------------------------------------------------------
step "6. systemctl stop $unit@$light_b"
timeout_stop=$(prop "$unit@$light_b" TimeoutStopUSec)
# systemd logs a successful main process's exit status only at debug level.
in_sys systemctl log-level debug
t0=$(date +%s.%N)
in_sys systemctl stop "$unit@$light_b"
t1=$(date +%s.%N)
in_sys systemctl log-level info
stop_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
journal=$(journal_of "$unit@$light_b")
state=$(in_sys systemctl is-active "$unit@$light_b" || true)
[ "$state" = inactive ] || fail "after the stop the unit is $state"
in_sys systemctl is-failed --quiet "$unit@$light_b" && fail "the unit failed"
grep -q 'Main process exited, code=exited, status=0/SUCCESS' <<<"$journal" ||
  { tail -n 20 <<<"$journal" >&2; fail "no exit status 0 in the journal"; }
grep -q '^{"status":"stopped"}$' <<<"$journal" || fail 'no {"status":"stopped"} in the journal'
grep -q 'timed out' <<<"$journal" && fail "the stop timed out"
awk -v s="$stop_s" -v t="${timeout_stop%s}" 'BEGIN { exit !(s < t) }' || fail "the stop took $stop_s s"
echo "inactive (not failed) after $stop_s s (TimeoutStopSec $timeout_stop), exit status 0," \
  '{"status":"stopped"} in the journal'
stop_core B

# --- 7. a house --------------------------------------------------------------------------
step "7. a house of $house lights started at once"
lights=()
for i in $(seq 1 "$house"); do
  lights+=("$(printf '00000000-0000-4000-8000-%012d' "$i")")
  write_config "${lights[-1]}" 50
done
after=$(feed_seq "$CORE_A_HTTP")
t0=$(now_s)
in_sys systemctl start "${lights[@]/#/$unit@}"
house_s=$(since "$t0")
# Returned: every light ready, so active and reported.
active=$(in_sys systemctl list-units --plain --no-legend --state=active "$unit@00000000-*" | wc -l)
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

# --- 8. an upgrade (the same package again) ---------------------------------------------
step "8. apt-get install --reinstall ./$name: the running lights start again on the new executable"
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
echo "all $active lights active again (pid of $light_a $pid_before -> $pid_after), $((SECONDS - t0)) s"

# --- the journal of an outage (SERVICE_OUTAGE_SECONDS) ------------------------------------
outage=${SERVICE_OUTAGE_SECONDS:-0}
if [ "$outage" -gt 0 ]; then
  step "the journal of $unit@$light_a while its core is away for $outage s"
  a_grpc=$CORE_A_GRPC a_http=$CORE_A_HTTP
  from=$(in_sys date '+%Y-%m-%d %H:%M:%S')
  stop_core A
  t0=$SECONDS
  while [ $((SECONDS - t0)) -lt "$outage" ]; do sleep 1; done
  in_sys journalctl --no-pager -o json -u "$unit@$light_a" --since "$from" >"$work/outage.json"
  start_core A "$a_grpc" "$a_http"
  kept=$(jq -r 'select(._PID != "1") | .MESSAGE' "$work/outage.json" | wc -l)
  kept_bytes=$(jq -r 'select(._PID != "1") | .MESSAGE' "$work/outage.json" | wc -c)
  suppressed=$(in_sys journalctl --no-pager -o cat --since "$from" _PID="$(in_sys pgrep -x systemd-journal)" |
    grep -c "Suppressed .* $unit@$light_a" || true)
  # The limit counts per window (LogRateLimitIntervalSec): an outage shorter
  # than one window shows its burst, not an hourly rate.
  echo "kept $kept lines ($kept_bytes bytes of text) of the driver in $outage s" \
    "(it writes one every 0.75 s), $suppressed suppression notices"
fi

# --- 9. removal --------------------------------------------------------------------------
step "9. apt-get remove $unit, with $((house + 1)) lights running"
t0=$SECONDS
in_sys apt-get remove -y -q "$unit" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
left=$(in_sys systemctl list-units --plain --no-legend "$unit@*" | grep -v ' inactive ' || true)
[ -z "$left" ] || fail "instances left after the removal: $left"
procs=$(in_sys sh -c 'for c in /proc/[0-9]*/comm; do cat "$c"; done 2>/dev/null' | grep -c '^light_dimmer_d' || true)
[ "$procs" -eq 0 ] || fail "$procs driver processes left after the removal"
# Each light that ran wrote its status line once more (the upgrade's restart
# stopped each of them in order too), and none ended failed.
stopped=$(in_sys journalctl --no-pager -o json -u "$unit@*" |
  jq -r 'select(.MESSAGE == "{\"status\":\"stopped\"}") | ._SYSTEMD_UNIT' | sort | uniq -c |
  awk '$1 >= 2 { n++ } END { print n + 0 }')
[ "$stopped" -eq $((house + 1)) ] || fail "$stopped of $((house + 1)) lights wrote their status line at both stops"
failed=$(in_sys systemctl list-units --all --plain --no-legend --state=failed "$unit@*" || true)
[ -z "$failed" ] || fail "failed after the removal: $failed"
[ "$(prop "$unit@$light_a" LoadState)" = not-found ] || fail "systemd still knows the unit after the removal"
echo "apt-get remove: every instance stopped in order, the unit gone from systemd, $((SECONDS - t0)) s"
[ -L "$root/etc/systemd/system/multi-user.target.wants/$unit@$light_a.service" ] ||
  fail "removal dropped the link that enabled $light_a"

# --- 10. installing again after the removal ------------------------------------------------
step "10. apt-get install ./$name after the removal: the enabled light runs again"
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

echo
echo "test-service: passed in $((SECONDS - t_start)) s"
