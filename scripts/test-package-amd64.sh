#!/usr/bin/env bash
# The amd64 package on a clean Debian 12: installs
# build-package/package/light-dimmer-driver_<version>_amd64.deb with
# `apt-get install ./<file>` into a minimal Debian 12 root and, inside it
# (chroot), runs the installed driver against dev_core on the host's loopback
# (scripts/driver-check.sh), then renders its manual page with man.
#
# The root is made once with `debootstrap --variant=minbase bookworm` from the
# Debian mirror that apt on this machine uses (scripts/lib/debian-root.sh),
# plus man-db, and kept in PKGROOT (build/pkgroot) for the next run. Every
# run first purges what the previous run installed (the package and the
# libraries it pulled in), so the install resolves its dependencies from
# the archive each time. Remove
# the directory to start from scratch (the script unmounts the root's /proc
# when it ends). Needs root, debootstrap, curl and network access to
# the mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/driver-check.sh
source scripts/lib/debian-root.sh

root=${PKGROOT:-build/pkgroot}
pkg_dir=${PACKAGE_DIR:-build-package/package}
export DEV_CORE=${DEV_CORE:-build/bin/dev_core}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-package-amd64: needs root (debootstrap, chroot)" >&2
  exit 1
fi
deb=$(ls "$pkg_dir"/light-dimmer-driver_*_amd64.deb 2>/dev/null || true)
if [ -z "$deb" ] || [ "$(wc -l <<<"$deb")" -ne 1 ]; then
  echo "test-package-amd64: expected one light-dimmer-driver_*_amd64.deb in $pkg_dir (make package)" >&2
  exit 1
fi

debian_sources test-package-amd64 || exit 1

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@" </dev/null; }

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true; done
}
trap unmount_all EXIT
mount_in_root() {  # TYPE SOURCE TARGET (debootstrap made the root's /dev nodes)
  if ! mountpoint -q "$root/$3"; then
    mount -t "$1" "$2" "$root/$3"
    mounted+=("$root/$3")
  fi
}

if [ ! -f "$root/.ldd-base-ready" ]; then
  t0=$SECONDS
  make_debian_root test-package-amd64 "$root" || exit 1
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount_in_root proc proc proc
  in_root apt-get update -q
  in_root apt-get install -y -q --no-install-recommends man-db
  touch "$root/.ldd-base-ready"
  echo "the root made: $((SECONDS - t0)) s"
fi

mount_in_root proc proc proc
mount_in_root devpts devpts dev/pts
cp /etc/resolv.conf "$root/etc/resolv.conf"

t_step=$SECONDS
echo "== purging what the previous run installed"
purge_package test-package-amd64 in_root || exit 1
echo "purge and apt-get update: $((SECONDS - t_step)) s"

name=$(basename "$deb")
cp "$deb" "$root/tmp/$name"
echo "== apt-get install ./$name (in the root)"
t_step=$SECONDS
in_root sh -c "cd /tmp && apt-get install -y -q ./$name"
echo "apt-get install: $((SECONDS - t_step)) s"
rm -f "$root/tmp/$name"

in_root dpkg -L light-dimmer-driver
[ -x "$root/usr/bin/light_dimmer_driver" ] || {
  echo "test-package-amd64: /usr/bin/light_dimmer_driver missing after the install" >&2
  exit 1
}

echo "== the installed driver, in the root, against dev_core on the host"
driver_check "amd64 package" "$root/tmp/ldd-check.json" /tmp/ldd-check.json \
  chroot "$root" /usr/bin/light_dimmer_driver

echo "== man light_dimmer_driver (in the root)"
page=$(in_root env MANWIDTH=80 man light_dimmer_driver 2>"$root/tmp/man.err") || {
  cat "$root/tmp/man.err" >&2
  echo "test-package-amd64: man light_dimmer_driver failed in the root" >&2
  exit 1
}
head -n 12 <<<"$page"
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT "CONFIGURATION FILE" "STANDARD OUTPUT" SIGNALS "EXIT STATUS" EXAMPLES; do
  if ! grep -q "^$section\$" <<<"$page"; then
    echo "test-package-amd64: the rendered manual page lacks the section $section" >&2
    exit 1
  fi
done
if [ -s "$root/tmp/man.err" ]; then
  cat "$root/tmp/man.err" >&2
  echo "test-package-amd64: man wrote warnings" >&2
  exit 1
fi
# The package's as-installed test (debian/tests/installed-driver, what
# autopkgtest runs), here by hand in the root: with the dev_core built on the
# host (it needs no library beyond the driver's) instead of one built there.
echo "== debian/tests/installed-driver (in the root, dev_core from the host)"
if ! in_root sh -c 'command -v curl' >/dev/null; then
  in_root apt-get install -y -q --no-install-recommends curl >/dev/null
fi
at_dir=$root/tmp/ldd-autopkgtest
rm -rf "$at_dir"
mkdir -p "$at_dir/scripts" "$at_dir/debian/tests"
mkdir -p "$at_dir/scripts/lib"
cp scripts/driver-check.sh "$at_dir/scripts/"
cp scripts/lib/core.sh "$at_dir/scripts/lib/"
cp debian/tests/installed-driver "$at_dir/debian/tests/"
cp "$DEV_CORE" "$at_dir/dev_core"
in_root env DEV_CORE=/tmp/ldd-autopkgtest/dev_core sh -c 'cd /tmp/ldd-autopkgtest && debian/tests/installed-driver'
rm -rf "$at_dir"
echo "test-package-amd64: passed"
