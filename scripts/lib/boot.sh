#!/usr/bin/env bash
# systemd booted as PID 1 of namespaces of its own on a Debian root, for the
# service test (the machine itself need not run systemd). Sourced, it gives:
#
#   boot_system ROOT LOG
#     boots systemd on ROOT (an absolute path), its console output in LOG,
#     and waits until the system is running (or degraded, whose failed
#     units it lists); sets pid1 (systemd's PID here). Uses the caller's
#     wait_for LIMIT_S DESCRIPTION COMMAND... and ends the run through its
#     fail MESSAGE when systemd does not come up.
#   boot_teardown
#     kills that PID 1, which ends everything in its PID namespace (the
#     mounts go with the mount namespace, the network namespace with its
#     last process), and removes its cgroup. Safe to call when nothing was
#     booted; call it from the caller's EXIT trap.
#   in_sys COMMAND...
#     COMMAND in the booted system (its mount, UTS, IPC, PID and cgroup
#     namespaces, with a clean environment), in the host's network (so that
#     apt-get reaches the mirror).
#   in_net COMMAND...
#     COMMAND in the booted system's network namespace alone: the host's
#     files, that namespace's loopback.
#
# How systemd boots:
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
#   - inside (this file run as `bash scripts/lib/boot.sh --pid1 ROOT`): the
#     root bind-mounted on itself, proc (its /proc/sys read-only, so no
#     sysctl reaches the host), sysfs read-only (no udev), cgroup2 on
#     /sys/fs/cgroup, a tmpfs /dev holding the basic nodes bound from the
#     host's and a new devpts, tmpfs on /run and /tmp; then pivot_root into
#     the root, the old root unmounted, and exec of /lib/systemd/systemd
#     --system with container=ldd-test in its environment and CAP_SYS_MODULE
#     and CAP_SYS_TIME out of its bounding set (setpriv), so that nothing it
#     starts loads modules into or sets the clock of the host's kernel.
#     Without the pivot_root (a chroot), units with ProtectSystem, PrivateTmp
#     or DynamicUser fail with status 226;
#   - `nsenter -t <its pid> -m -u -i -p -C` runs systemctl, journalctl and
#     apt-get in it (its network namespace left out).
# Needs root, unshare, nsenter and ip.

# --- PID 1 of the new namespaces: mount what systemd needs, boot it --------
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = --pid1 ]; then
  set -euo pipefail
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

_boot_self=$(realpath "${BASH_SOURCE[0]}")
cg=
unshare_pid=
pid1=

in_sys() {
  nsenter -t "$pid1" -m -u -i -p -C \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    "$@" </dev/null
}
in_net() { nsenter -t "$pid1" -n "$@"; }

boot_system() {
  local root=$1 log=$2 cgroot i t0 state
  cgroot=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
  [ -n "$cgroot" ] || fail "no cgroup2 hierarchy is mounted on this machine"
  t0=$SECONDS
  cg=$cgroot/ldd-test-service.$$
  mkdir "$cg"
  (
    echo "$BASHPID" >"$cg/cgroup.procs"
    exec unshare --pid --fork --kill-child --mount --uts --ipc --net --cgroup \
      bash "$_boot_self" --pid1 "$root"
  ) >"$log" 2>&1 </dev/null &
  unshare_pid=$!
  disown "$unshare_pid"
  for i in $(seq 1 100); do
    pid1=$(pgrep -P "$unshare_pid" || true)
    [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ] && break
    pid1=
    kill -0 "$unshare_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$pid1" ] || { cat "$log" >&2; fail "systemd did not start"; }
  wait_for 60 "systemd's control socket" in_sys test -S /run/systemd/private
  state=$(timeout 120 nsenter -t "$pid1" -m -u -i -p -C systemctl is-system-running --wait 2>&1 || true)
  case $state in
    running | degraded) ;;
    *) in_sys systemctl --failed --no-pager >&2 || true; fail "the booted system is $state" ;;
  esac
  echo "systemd (pid $pid1 here) is $state after $((SECONDS - t0)) s"
  if [ "$state" = degraded ]; then in_sys systemctl --failed --no-pager || true; fi
}

boot_teardown() {
  local i
  # unshare waits for its child, the PID 1, and then ends itself.
  if [ -n "$pid1" ]; then kill -KILL "$pid1" 2>/dev/null || true; fi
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
}
