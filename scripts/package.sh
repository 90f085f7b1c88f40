#!/usr/bin/env bash
# Builds the Debian package of the driver for one architecture with
# dpkg-buildpackage (debian/ of this tree) and checks it with lintian:
#   scripts/package.sh amd64   build-package/package/
#   scripts/package.sh arm64   build-arm64/package/ (cross-built: -a arm64)
# The tree as it is (tracked and new files, uncommitted changes included; not
# what .gitignore leaves out) is copied to <build dir>/deb-src/light-dimmer-driver
# and built there, since dpkg-buildpackage writes its results beside the
# source folder. The package is light-dimmer-driver_<version>_<arch>.deb, its
# debugging information light-dimmer-driver-dbgsym_<version>_<arch>.deb,
# beside them the .buildinfo and .changes files. Fails when the build fails,
# a package is missing, blhc finds a compile or link line without the build
# flags, hardening-check finds a feature missing in the executable or
# lintian (--pedantic) reports anything; their output is kept
# in <build dir>/package/hardening-check.txt and lintian.txt.
#
# Compiles through ccache unless CCACHE_DISABLE=1 (the cache key holds the
# build path mapped by -ffile-prefix-map, so a hit gives the same object).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-amd64}
case "$arch" in
  amd64) build_dir=build-package cross=() ;;
  arm64) build_dir=build-arm64 cross=(--host-arch arm64 "--build-profiles=cross,nocheck") ;;
  *)
    echo "package: unknown architecture '$arch' (amd64 or arm64)" >&2
    exit 2
    ;;
esac

src_parent=$build_dir/deb-src
src=$src_parent/light-dimmer-driver
out_dir=$build_dir/package
rm -rf --one-file-system "$src_parent" "$out_dir"
mkdir -p "$src" "$out_dir"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$src"

t0=$SECONDS
(
  cd "$src"
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage --build=binary --no-sign "${cross[@]}"
) >"$out_dir/build.log" 2>&1 || {
  tail -n 40 "$out_dir/build.log" >&2
  echo "package: dpkg-buildpackage failed (log: $out_dir/build.log)" >&2
  exit 1
}
mv "$src_parent"/*.deb "$src_parent"/*.buildinfo "$src_parent"/*.changes "$out_dir"/
echo "package: dpkg-buildpackage ($arch): $((SECONDS - t0)) s (log: $out_dir/build.log)"

deb=$(ls "$out_dir"/light-dimmer-driver_*_"$arch".deb 2>/dev/null || true)
if [ -z "$deb" ] || [ "$(wc -l <<<"$deb")" -ne 1 ]; then
  echo "package: expected one light-dimmer-driver_*_$arch.deb in $out_dir, found: ${deb:-none}" >&2
  exit 1
fi
changes=$(ls "$out_dir"/*.changes)

echo
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

# The hardening that dpkg-buildflags asked for, as the packaged executable has
# it: PIE, stack protector, _FORTIFY_SOURCE, RELRO, BIND_NOW. Debian 12's
# dpkg-buildflags has no stack clash or control-flow protection (later ones
# add them to hardening=+all), so those two are printed but not required
# (hardening-check reports stack clash protection as unknown, not missing).
echo
echo "== hardening-check"
unpacked=$out_dir/unpacked
dpkg-deb -x "$deb" "$unpacked"
status=0
hardening-check --nocfprotection "$unpacked/usr/bin/light_dimmer_driver" \
  >"$out_dir/hardening-check.txt" 2>&1 || status=$?
rm -rf "$unpacked"
cat "$out_dir/hardening-check.txt"
if [ "$status" -ne 0 ]; then
  echo "package: hardening-check finds a feature missing in $deb" >&2
  exit 1
fi

# blhc reads the build log: every compile and link line has the flags of
# dpkg-buildflags (hardening and -ffile-prefix-map).
echo
echo "== blhc"
blhc --debian "$out_dir/build.log" || {
  echo "package: blhc finds compiler or linker lines without the build flags" >&2
  exit 1
}
echo "blhc: every compile and link line has the flags"

# lintian exits non-zero on an error; any tag at all (--pedantic: pedantic
# and informational ones too) fails the build.
echo
echo "== lintian --pedantic $(basename "$changes")"
status=0
lintian --pedantic --info --display-info --tag-display-limit 0 "$changes" >"$out_dir/lintian.txt" 2>&1 ||
  status=$?
cat "$out_dir/lintian.txt"
if [ "$status" -ne 0 ] || grep -q '^[EWIPX]: ' "$out_dir/lintian.txt"; then
  echo "package: lintian reports tags for $changes (exit $status)" >&2
  exit 1
fi
echo "package: $deb ready (lintian --pedantic: nothing to report)"
