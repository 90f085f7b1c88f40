#!/usr/bin/env bash
# Installs the browser test's one npm package (playwright-core, which drives
# Debian's Chromium; it downloads no browser) as package-lock.json pins it.
# Does nothing when that exact lock is already installed.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
stamp=node_modules/.installed-package-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error </dev/null
cp package-lock.json "$stamp"
