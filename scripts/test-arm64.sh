#!/usr/bin/env bash
# make test-arm64: the unit and loopback tests cross-built for arm64
# (preset arm64, build-arm64/) and run under qemu-aarch64-static through
# CMake's CMAKE_CROSSCOMPILING_EMULATOR. Builds and runs every test program
# but those that start the driver or dev_core as a child process: an emulated
# program cannot start another arm64 program on a machine without
# binfmt_misc (the house test starts drivers, and one signal test is a death
# test that runs its own program again). One test of the child-process kit is
# left out too: QEMU runs posix_spawn's vfork as a fork, so a program that
# cannot be executed is not reported to the parent. The arm64 test preset
# leaves these tests out (by their label or name, and the placeholders of
# unbuilt programs); the browser test too.
set -euo pipefail
cd "$(dirname "$0")/.."

skip='^(driver_process_test|dev_core_[a-z_]+_test|fleet_house_test)$'
t0=$SECONDS
cmake --preset arm64 >/dev/null
mapfile -t targets < <(ninja -C build-arm64 -t targets all |
  sed -n 's#^tests/\([a-z0-9_]*_test\): .*#\1#p' | grep -Ev "$skip" | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "test-arm64: no test programs found in build-arm64" >&2
  exit 1
fi
cmake --build --preset arm64 -j 2 --target "${targets[@]}"
t_build=$((SECONDS - t0))
t0=$SECONDS
ctest --preset arm64 -j2
echo "test-arm64: ${#targets[@]} test programs; build ${t_build} s, tests under QEMU $((SECONDS - t0)) s"
