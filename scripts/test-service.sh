#!/usr/bin/env bash
# make test-service: the amd64 package under a real systemd. Boots systemd
# once as PID 1 of its own PID, mount and network namespace on a Debian 12
# root with systemd and dbus (scripts/lib/boot.sh says how), installs
# build-package/package/light-dimmer-driver_*.deb there once with
# `apt-get install ./<file>`, then runs the checks of
# scripts/service-test/checks/, one file each, in the order of their
# numbers. Each check drives the unit light-dimmer-driver@.service with
# systemctl against dev_core (build/bin/dev_core) on the loopback of the
# booted system's network namespace, with lights and dev_cores of its own,
# each step within a time limit; its header says what it checks. After each
# check, pass or fail, the runner stops what it left running and removes
# what it left behind (scripts/service-test/helpers.sh: reset_system), so a
# check runs alone as it runs among the others.
#
#   scripts/test-service.sh [PATTERN...]   (make test-service [CHECKS="PATTERN..."])
#
# runs the checks whose file name contains one of the patterns (all without
# one; SERVICE_CHECKS="PATTERN..." too): `09`, `watchdog`, `03 stop`. At the
# end a summary: PASS, FAIL (with the failing check's file and message) or
# SKIP (with the reason) and the seconds of each check; the exit status is
# 1 when a check failed or none matched.
#
# Settings: HOUSE_LIGHTS (30, the house's lights), EXPECTED_EXPOSURE (1.1),
# SERVICE_REAL_WATCHDOG=1 (the watchdog check also with the unit's own
# values, timed), SERVICE_OUTAGE_SECONDS=N (0: skipped; a light's core away
# for N seconds and what the journal kept of it); SVCROOT, PACKAGE_DIR,
# DEV_CORE.
#
# The root is made once with `debootstrap --variant=minbase
# --include=systemd,dbus,man-db bookworm` (man-db: systemd-analyze verify
# looks up the unit's manual page; scripts/lib/debian-root.sh) from the
# Debian mirror apt on this machine uses, and kept in SVCROOT (build/svcroot)
# for the next run; every run first purges what the previous run installed.
# Remove the directory to start from scratch. Every exit (trap) stops the
# dev_cores, kills that PID 1 (which ends everything in its PID namespace;
# the mounts go with the mount namespace) and removes its cgroup. Needs
# root, debootstrap, curl, jq, ip, systemd-analyze and network access to
# the mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/boot.sh
source scripts/lib/core.sh
source scripts/lib/debian-root.sh
source scripts/service-test/helpers.sh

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

# The checks the patterns choose.
spec=${*:-${SERVICE_CHECKS:-}}
read -r -a patterns <<<"${spec//,/ }"
checks=()
for file in scripts/service-test/checks/[0-9][0-9]-*.sh; do
  chosen=$((${#patterns[@]} == 0))
  for pattern in "${patterns[@]}"; do
    case $(basename "$file" .sh) in *"$pattern"*) chosen=1 ;; esac
  done
  [ "$chosen" = 0 ] || checks+=("$file")
done
[ "${#checks[@]}" -gt 0 ] || fail "no check of scripts/service-test/checks/ matches: ${patterns[*]}"

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, namespaces, mounts)"
deb=$(ls "$pkg_dir"/light-dimmer-driver_*_amd64.deb 2>/dev/null || true)
if [ -z "$deb" ] || [ "$(wc -l <<<"$deb")" -ne 1 ]; then
  fail "expected one light-dimmer-driver_*_amd64.deb in $pkg_dir (make package)"
fi
name=$(basename "$deb")
[ -x "$core_bin" ] || fail "$core_bin is missing (cmake --build --preset default --target dev_core)"
for tool in curl jq debootstrap unshare nsenter ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh --package)"
done

# --- the root ----------------------------------------------------------------
debian_sources test-service || exit 1
if [ ! -f "$root/.ldd-svc-ready" ]; then
  t0=$SECONDS
  make_debian_root test-service "$root" --include=systemd,dbus,man-db || exit 1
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
teardown() {
  local rc=$?
  boot_teardown
  rm -f "$root/root/$name"
  rm -rf "$work"
  exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

# --- the booted system, the package installed ---------------------------------------
step "booting systemd as PID 1 of new namespaces on $root"
boot_system "$root" "$work/boot.log"
# dev_core in the booted system's network namespace; nsenter itself becomes
# dev_core (no fork for a network namespace), so its PID is dev_core's.
CORE_RUN=(nsenter -t "$pid1" -n)
CORE_BIN=$core_bin
CORE_OUT_DIR=$work

step "purging what the previous run installed, apt-get update"
t0=$SECONDS
purge_package test-service in_sys || fail "$unit is still installed in $root"
in_sys sh -c 'rm -rf /etc/light-dimmer-driver'
echo "purge and apt-get update: $((SECONDS - t0)) s"

step "apt-get install ./$name (in the booted root)"
t0=$SECONDS
install_package install.log
echo "apt-get install: $((SECONDS - t0)) s"
installed=$(in_sys systemctl list-units --all --plain --no-legend "$unit@*" || true)
[ -z "$installed" ] || fail "installing the package started instances: $installed"
cp "$root/etc/default/light-dimmer-driver" "$work/default.installed"

# --- the checks, each in a subshell of its own ------------------------------------------
# run_check FILE: runs it, then resets the system; adds its line to
# `summary` and counts it.
summary=()
passed=0 failed=0 skipped=0
run_check() {
  local file=$1 check rc t0 reason verdict
  check=$(basename "$file" .sh)
  echo
  step "$check ($file)"
  rm -f "$work/reason"
  t0=$SECONDS
  set +e
  (
    set -e
    CHECK_NUM=${check%%-*}
    CORE_PIDS=()
    trap 'for p in "${CORE_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait' EXIT
    trap 'exit 130' INT TERM
    source "$file"
  )
  rc=$?
  set -e
  reason=$(cat "$work/reason" 2>/dev/null || true)
  case $rc in
    0) verdict=PASS passed=$((passed + 1)) ;;
    77) verdict=SKIP skipped=$((skipped + 1)) ;;
    130) exit 130 ;;
    *)
      verdict=FAIL failed=$((failed + 1))
      reason="$file: ${reason:-exited with status $rc}"
      ;;
  esac
  summary+=("$(printf '  %-4s  %-28s %4d s%s' "$verdict" "$check" $((SECONDS - t0)) "${reason:+  ($reason)}")")
  # What the check left goes, whatever its verdict; a system that cannot
  # be reset ends the run.
  if ! (reset_system) >"$work/reset.log" 2>&1; then
    cat "$work/reset.log" >&2
    summary+=("  FAIL  the reset after $check: $(cat "$work/reason" 2>/dev/null || echo "see above")")
    failed=$((failed + 1))
    return 1
  fi
}
for file in "${checks[@]}"; do
  run_check "$file" || break
done

echo
echo "test-service: summary"
printf '%s\n' "${summary[@]}"
echo "test-service: $passed passed, $failed failed, $skipped skipped of ${#checks[@]} checks in $((SECONDS - t_start)) s"
[ "$failed" -eq 0 ]
