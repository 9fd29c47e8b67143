#!/usr/bin/env bash
# Cross-builds for 64-bit Windows into build-windows/ (mingw-w64), installing what it needs.
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "$@" >/dev/null
cmake --build build-windows -j"$(nproc)"
