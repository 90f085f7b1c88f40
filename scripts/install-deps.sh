#!/usr/bin/env bash
# Installs every Debian package the project needs, skipping what is already
# there. Nothing is downloaded from anywhere but Debian's archive (and npm for
# the browser test's driver library, see tools/browser-test).
#
# Options (or the environment variables beside them, set to 1):
#   --package  LDD_DEPS_PACKAGE  also what make package, make test-packages
#                                and make test-service need: debhelper,
#                                lintian, hardening-check, debootstrap,
#                                systemd-analyze, jq
#   --arm64    LDD_DEPS_ARM64    also the arm64 cross build (make package-arm64,
#                                make test-arm64): adds the arm64 architecture
#                                to dpkg, then the cross compiler, the arm64
#                                development libraries and user-mode QEMU;
#                                implies --package
set -euo pipefail

with_package=${LDD_DEPS_PACKAGE:-0}
with_arm64=${LDD_DEPS_ARM64:-0}
for arg in "$@"; do
  case "$arg" in
    --package) with_package=1 ;;
    --arm64) with_arm64=1 ;;
    *)
      echo "install-deps: unknown option $arg (known: --package, --arm64)" >&2
      exit 2
      ;;
  esac
done
if [ "$with_arm64" = 1 ]; then with_package=1; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libboost-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  curl procps openssl
)
# Every preset compiles through ccache, so a second clean clone (CI) reuses
# what the first compiled.
packages+=(ccache)
# make fuzz builds with clang 16 (clang 14 cannot read g++ 12's <expected>);
# libclang-rt-16-dev brings libFuzzer and the sanitizer runtimes.
packages+=(clang-16 libclang-rt-16-dev)
# make tidy (part of make test) runs clang-tidy 16 for the same reason.
packages+=(clang-tidy-16)
# make pass-code runs one driver under callgrind.
packages+=(valgrind)
# Unicode's data files (/usr/share/unicode): the tests check the case-folding
# and printability tables, and their generators read them.
packages+=(unicode-data)
# A driver test gives the core a name that only nss-myhostname resolves
# (core.localhost), to show that the gRPC side resolves names through the
# system's name services too.
packages+=(libnss-myhostname)
# That test and the one with a name server that never answers run the driver
# in a mount namespace of its own (unshare, mount) whose nsswitch.conf or
# resolv.conf is bound over the system's.
packages+=(util-linux mount)
# The browser test of the stand-in core drives Debian's Chromium.
packages+=(chromium chromium-driver nodejs)
# Debian's nodejs comes without npm; some other builds of nodejs bring their
# own (and conflict with Debian's npm package), so ask for it only when the
# command is missing.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

# The Debian packages of the driver: dpkg-buildpackage (dpkg-dev) with
# debhelper builds them from debian/ (whose Build-Depends are among the
# packages above); blhc (the build log), hardening-check (devscripts) and
# lintian check the result;
# the package test installs it into a Debian root made by debootstrap. The
# service test boots that root's systemd with unshare and nsenter
# (util-linux) in a network namespace whose loopback it brings up with ip
# (iproute2), reads dev_core's journal with jq, and the arm64 check runs
# systemd-analyze (systemd) on the unit. scripts/check-reproducible.sh shows
# a difference with diffoscope.
if [ "$with_package" = 1 ]; then
  packages+=(dpkg-dev debhelper devscripts blhc lintian debootstrap man-db systemd util-linux jq
    iproute2 diffoscope-minimal)
fi

# The arm64 cross build: Debian's cross compiler (not crossbuild-essential-arm64,
# which does not resolve together with the libraries below), the arm64 -dev
# packages beside the native ones (multiarch), and qemu-aarch64-static to run
# the results. The driver needs gRPC, Protocol Buffers, OpenSSL and the
# header-only Boost.Beast (the Build-Depends of debian/control that
# `dpkg-buildpackage -a arm64` checks for arm64); libcurl (the house test's
# rig) and GoogleTest are for the test programs (make test-arm64).
arm64_packages=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static
  libgrpc++-dev:arm64 libprotobuf-dev:arm64 libcurl4-openssl-dev:arm64
  libboost-dev:arm64 libssl-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
need_update=0
if [ "$with_arm64" = 1 ]; then
  packages+=("${arm64_packages[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "install-deps: adding the arm64 architecture to dpkg"
    $SUDO dpkg --add-architecture arm64
    need_update=1
  fi
fi

# The browser test's npm package (playwright-core, pinned by its lock file).
install_browser_test() {
  bash "$(dirname "$0")/../tools/browser-test/setup.sh"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ "$need_update" = 0 ]; then
  install_browser_test
  exit 0
fi

if [ ${#missing[@]} -gt 0 ]; then echo "installing: ${missing[*]}"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -y </dev/null
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}" </dev/null
fi
install_browser_test
