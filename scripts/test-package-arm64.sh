#!/usr/bin/env bash
# The arm64 package on this amd64 machine: checks that apt could install
# build-arm64/package/light-dimmer-driver_<version>_arm64.deb here (its
# Depends against the arm64 libraries of multiarch, a simulated install),
# unpacks it, checks its systemd unit (the same as the amd64 package's, which
# scripts/test-service.sh runs under systemd; systemd-analyze verify and the
# exposure rating here) and runs the packaged driver under
# qemu-aarch64-static against dev_core on the host's loopback
# (scripts/driver-check.sh).
#
# QEMU needs no library prefix (QEMU_LD_PREFIX unset): the arm64 dynamic
# loader and libraries that the multiarch packages installed sit where an
# arm64 Debian has them (/lib/ld-linux-aarch64.so.1,
# /usr/lib/aarch64-linux-gnu), and the loader finds them there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/driver-check.sh

pkg_dir=${PACKAGE_DIR:-build-arm64/package}
export DEV_CORE=${DEV_CORE:-build/bin/dev_core}
qemu=$(command -v qemu-aarch64-static || true)
if [ -z "$qemu" ]; then
  echo "test-package-arm64: qemu-aarch64-static is missing (scripts/install-deps.sh --arm64)" >&2
  exit 1
fi
deb=$(ls "$pkg_dir"/light-dimmer-driver_*_arm64.deb 2>/dev/null || true)
if [ -z "$deb" ] || [ "$(wc -l <<<"$deb")" -ne 1 ]; then
  echo "test-package-arm64: expected one light-dimmer-driver_*_arm64.deb in $pkg_dir (make package-arm64)" >&2
  exit 1
fi

echo "== apt-get install --simulate ./$(basename "$deb")"
sim=$(apt-get install --simulate --no-install-recommends "./$deb" </dev/null 2>&1) || {
  echo "$sim" >&2
  echo "test-package-arm64: apt cannot install $deb here" >&2
  exit 1
}
grep -E '^(Inst|Conf) light-dimmer-driver:arm64 ' <<<"$sim" || {
  echo "$sim" >&2
  echo "test-package-arm64: the simulated install does not install light-dimmer-driver:arm64" >&2
  exit 1
}

unpacked=$pkg_dir/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
driver=$unpacked/usr/bin/light_dimmer_driver
info=$(file -b "$driver")
echo "$driver: $info"
if ! grep -q 'ARM aarch64' <<<"$info" || ! grep -q ', stripped' <<<"$info"; then
  echo "test-package-arm64: $driver is not a stripped arm64 executable" >&2
  exit 1
fi

echo "== the systemd unit of the arm64 package"
# The same unit, settings file and maintainer scripts as the sources in
# debian/ (the scripts with debhelper's #DEBHELPER# line, which it fills with
# nothing for this package), the conffile declared; then systemd-analyze
# verify in a root of the unpacked package beside this machine's own unit
# files (the targets the unit names), its manual page found there too, and
# the exposure rating.
control=$pkg_dir/control
rm -rf "$control"
dpkg-deb -e "$deb" "$control"
packaged_unit=$unpacked/lib/systemd/system/light-dimmer-driver@.service
for pair in "$packaged_unit|light-dimmer-driver@.service" \
  "$unpacked/etc/default/light-dimmer-driver|light-dimmer-driver.default"; do
  cmp "${pair%%|*}" "debian/${pair#*|}" || {
    echo "test-package-arm64: ${pair%%|*} differs from debian/${pair#*|}" >&2
    exit 1
  }
done
for script in postinst prerm postrm; do
  cmp <(grep -v '^#DEBHELPER#$' "debian/light-dimmer-driver.$script" | sed '/^$/d') \
    <(sed '/^$/d' "$control/$script") || {
    echo "test-package-arm64: the packaged $script differs from debian/light-dimmer-driver.$script" >&2
    exit 1
  }
done
grep -qx /etc/default/light-dimmer-driver "$control/conffiles" || {
  echo "test-package-arm64: /etc/default/light-dimmer-driver is not a conffile" >&2
  exit 1
}
[ -d "$unpacked/etc/light-dimmer-driver" ] || {
  echo "test-package-arm64: /etc/light-dimmer-driver is missing" >&2
  exit 1
}
verify_root=$pkg_dir/verify-root
rm -rf "$verify_root"
cp -a "$unpacked" "$verify_root"
mkdir -p "$verify_root/usr/lib/systemd/system"
cp -an /usr/lib/systemd/system/. "$verify_root/usr/lib/systemd/system/"
instance=light-dimmer-driver@5b0e7c1a-3f2d-4e8b-9c6a-1d2e3f4a5b6c.service
verify=$(MANPATH=$verify_root/usr/share/man systemd-analyze verify --root="$verify_root" "$instance" 2>&1) &&
  [ -z "$verify" ] || {
  echo "$verify" >&2
  echo "test-package-arm64: systemd-analyze verify $instance failed or complained" >&2
  exit 1
}
echo "systemd-analyze verify $instance (arm64 package): passed, nothing to say"
exposure=$(systemd-analyze security --offline=true --no-pager \
  "$packaged_unit" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
echo "systemd-analyze security --offline=true: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || {
  echo "test-package-arm64: the unit's exposure '$exposure' is above 2.0" >&2
  exit 1
}
rm -rf "$verify_root"

echo "== the packaged arm64 driver under $qemu, against dev_core on the host"
driver_check "arm64 package" "$pkg_dir/ldd-check.json" "$pkg_dir/ldd-check.json" \
  env -u QEMU_LD_PREFIX "$qemu" "$driver"
echo "test-package-arm64: passed"
