# Cross-building for arm64 (aarch64) on an amd64 Debian machine with Debian's
# cross compiler (g++-aarch64-linux-gnu) and the arm64 development packages
# installed beside the native ones (multiarch): `scripts/install-deps.sh
# --arm64` installs them. The arm64 libraries and CMake package files sit in
# /usr/lib/aarch64-linux-gnu, their headers in /usr/include (shared) and
# /usr/include/aarch64-linux-gnu. With the library architecture set, CMake
# looks for libraries and package files there and not in the amd64
# directory; programs found by name (protoc, grpc_cpp_plugin) are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's wrapper runs pkg-config on the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Built programs (test discovery, the tests themselves) run under user-mode
# QEMU. The arm64 loader and libraries are where an arm64 system has them
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), so QEMU needs no
# library prefix.
find_program(LDD_QEMU_AARCH64 qemu-aarch64-static)
if(LDD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LDD_QEMU_AARCH64})
endif()
