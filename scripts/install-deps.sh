#!/usr/bin/env bash
# Installs every Debian package the project needs, skipping what is already
# there. Nothing is downloaded from anywhere but Debian's archive (and npm for
# the browser test's driver library, see tools/browser-test).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libboost1.74-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  curl procps
)
# make fuzz builds with clang 16 (clang 14 cannot read g++ 12's <expected>);
# libclang-rt-16-dev brings libFuzzer and the sanitizer runtimes.
packages+=(clang-16 libclang-rt-16-dev)
# The browser test of the stand-in core drives Debian's Chromium.
packages+=(chromium chromium-driver nodejs)
# Debian's nodejs comes without npm; some other builds of nodejs bring their
# own (and conflict with Debian's npm package), so ask for it only when the
# command is missing.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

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

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -y </dev/null
$SUDO apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
install_browser_test
