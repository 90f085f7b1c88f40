#!/usr/bin/env bash
# The arm64 package on this amd64 machine: checks that apt could install
# build-arm64/package/light-dimmer-driver_<version>_arm64.deb here (its
# Depends against the arm64 libraries of multiarch, a simulated install),
# unpacks it and runs the packaged driver under qemu-aarch64-static against
# dev_core on the host's loopback (scripts/driver-check.sh).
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

echo "== the packaged arm64 driver under $qemu, against dev_core on the host"
driver_check "arm64 package" "$pkg_dir/ldd-check.json" "$pkg_dir/ldd-check.json" \
  env -u QEMU_LD_PREFIX "$qemu" "$driver"
echo "test-package-arm64: passed"
