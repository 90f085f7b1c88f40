#!/usr/bin/env bash
# make test-packages: the amd64 package installed into a clean Debian 12
# root and run there, then the arm64 package run under QEMU; each against
# dev_core (build/bin/dev_core) on the loopback; then the amd64 package's
# systemd unit under a booted systemd (scripts/test-service.sh); each timed.
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$SECONDS
bash scripts/test-package-amd64.sh
t_amd64=$((SECONDS - t0))

t0=$SECONDS
bash scripts/test-package-arm64.sh
t_arm64=$((SECONDS - t0))

t0=$SECONDS
bash scripts/test-service.sh
t_service=$((SECONDS - t0))

echo
echo "test-packages: passed (amd64 package in a Debian 12 root: $t_amd64 s; arm64 package under QEMU: $t_arm64 s;" \
  "the unit under systemd: $t_service s)"
