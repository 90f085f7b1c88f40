#!/usr/bin/env bash
# Builds the Debian package of the driver for one architecture and checks it
# with lintian:
#   scripts/package.sh amd64   preset "package": build-package/package/
#   scripts/package.sh arm64   preset "arm64" (cross build): build-arm64/package/
# Only the driver and what the package holds are built, not the tests. The
# package is light-dimmer-driver_<version>_<arch>.deb, its debugging
# information light-dimmer-driver-dbgsym_<version>_<arch>.ddeb beside it.
# Fails when the package is missing or lintian reports an error; lintian's
# output is kept in <build dir>/package/lintian.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-amd64}
case "$arch" in
  amd64) preset=package build_dir=build-package ;;
  arm64) preset=arm64 build_dir=build-arm64 ;;
  *)
    echo "package: unknown architecture '$arch' (amd64 or arm64)" >&2
    exit 2
    ;;
esac

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target package_contents

out_dir=$build_dir/package
rm -f "$out_dir"/*.deb "$out_dir"/*.ddeb
# dpkg-shlibdeps (run by CPack for the Depends line) looks up the libraries
# of the host architecture that dpkg-architecture names, so the cross build
# tells it the target's.
DEB_HOST_ARCH=$arch cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir"

deb=$(ls "$out_dir"/light-dimmer-driver_*_"$arch".deb 2>/dev/null || true)
if [ -z "$deb" ] || [ "$(wc -l <<<"$deb")" -ne 1 ]; then
  echo "package: expected one light-dimmer-driver_*_$arch.deb in $out_dir, found: ${deb:-none}" >&2
  exit 1
fi

echo
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

# lintian exits non-zero on an error; warnings and notes are printed and kept.
echo
echo "== lintian"
status=0
lintian --info --display-info --tag-display-limit 0 "$deb" >"$out_dir/lintian.txt" 2>&1 || status=$?
cat "$out_dir/lintian.txt"
if [ "$status" -ne 0 ] || grep -q '^E: ' "$out_dir/lintian.txt"; then
  echo "package: lintian reports errors for $deb (exit $status)" >&2
  exit 1
fi
echo "package: $deb ready (lintian: $(grep -c '^W: ' "$out_dir/lintian.txt" || true) warnings, no errors)"
