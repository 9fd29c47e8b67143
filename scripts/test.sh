#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, page and window tests),
# then cross-builds for Windows and runs the Windows suites under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build run test windows
scripts/build.sh
scripts/build-windows.sh
if [ -f tests/page/package-lock.json ]; then
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
# One virtual display for the window tests; everything else ignores it.
linux=0
(cd build && xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j"$(nproc)" "$@") || linux=$?
windows=0
scripts/test-windows.sh "$@" || windows=$?
[ "$linux" -eq 0 ] && [ "$windows" -eq 0 ]
