#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, page and window tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build run test
scripts/build.sh
if [ -f tests/page/package-lock.json ]; then
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
cd build
# One virtual display for the window tests; everything else ignores it.
exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j"$(nproc)" "$@"
