#!/usr/bin/env bash
# Builds the packages of one commit twice and checks that the .deb files are
# the same byte for byte:
#   scripts/check-reproducible.sh [amd64|arm64] [COMMIT]   (amd64, HEAD)
# What differs between the two builds (what reprotest varies by hand):
#   - the build path: build-repro/a/light-dimmer-driver and
#     build-repro/b/deeper/folder/light-dimmer-driver-src;
#   - the umask: 022 and 002;
#   - the time: the second build starts when the first has ended;
#   - the time zone and locale: UTC/C.UTF-8 and Pacific/Auckland/C;
#   - the number of parallel jobs: 2 and 1.
# Neither build uses ccache, so each compiles everything itself. Both take
# SOURCE_DATE_EPOCH from debian/changelog, as dpkg-buildpackage does. On a
# difference, diffoscope (when installed) shows it. Prints the SHA-256 of
# each package of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-amd64}
# The commit, fixed now: both builds are of the same one whatever comes after.
commit=$(git rev-parse --verify "${2:-HEAD}^{commit}")
case "$arch" in
  amd64) cross=() ;;
  arm64) cross=(--host-arch arm64 "--build-profiles=cross,nocheck") ;;
  *)
    echo "check-reproducible: unknown architecture '$arch' (amd64 or arm64)" >&2
    exit 2
    ;;
esac

work=build-repro/$arch
rm -rf --one-file-system "$work"
dirs=("$work/a/light-dimmer-driver" "$work/b/deeper/folder/light-dimmer-driver-src")
umasks=(022 002)
zones=(UTC Pacific/Auckland)
locales=(C.UTF-8 C)
jobs=(2 1)

for i in 0 1; do
  src=${dirs[i]}
  mkdir -p "$src"
  git archive "$commit" | tar -xf - -C "$src"
  echo "== build $((i + 1)): $src, umask ${umasks[i]}, TZ=${zones[i]}, LANG=${locales[i]}," \
    "${jobs[i]} jobs, $(date -u +%H:%M:%S) UTC"
  t0=$SECONDS
  (
    cd "$src"
    umask "${umasks[i]}"
    export TZ=${zones[i]} LANG=${locales[i]} LC_ALL=
    export CCACHE_DISABLE=1 CMAKE_CXX_COMPILER_LAUNCHER=
    DEB_BUILD_OPTIONS="parallel=${jobs[i]}" dpkg-buildpackage --build=binary --no-sign "${cross[@]}"
  ) >"$work/build-$((i + 1)).log" 2>&1 || {
    tail -n 30 "$work/build-$((i + 1)).log" >&2
    echo "check-reproducible: build $((i + 1)) failed (log: $work/build-$((i + 1)).log)" >&2
    exit 1
  }
  echo "built in $((SECONDS - t0)) s"
done

status=0
for deb in "$(dirname "${dirs[0]}")"/*.deb; do
  name=$(basename "$deb")
  other=$(dirname "${dirs[1]}")/$name
  [ -f "$other" ] || { echo "check-reproducible: build 2 made no $name" >&2; status=1; continue; }
  sha_a=$(sha256sum <"$deb" | cut -d' ' -f1)
  sha_b=$(sha256sum <"$other" | cut -d' ' -f1)
  echo "$name"
  echo "  build 1: $sha_a"
  echo "  build 2: $sha_b"
  if [ "$sha_a" != "$sha_b" ]; then
    status=1
    echo "check-reproducible: $name differs" >&2
    if command -v diffoscope >/dev/null; then diffoscope "$deb" "$other" | head -n 80 >&2 || true; fi
  fi
done
[ "$status" -eq 0 ] && echo "check-reproducible: the $arch packages of $(git rev-parse --short "$commit") are the same"
exit "$status"
