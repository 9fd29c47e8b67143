#!/usr/bin/env bash
# Runs the Windows build's suites (build-windows/, made by scripts/build-windows.sh) under Wine, in a
# throwaway Wine prefix made once for the run. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: nothing here needs them, and the prefix must not try to fetch them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# One wine server for every suite, and the prefix's services started under it, all with their
# output away from the suites': CTest reads a suite's output to its end, and a service that
# inherited it would hold it open.
# The server needs the prefix's folder to exist, or it quits and every suite starts its own.
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null &
wineboot -i >/dev/null 2>&1 </dev/null
cd build-windows
ctest --output-on-failure -j"$(nproc)" "$@"
