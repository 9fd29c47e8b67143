#!/usr/bin/env bash
# Installs what is missing, builds, and opens Corvane.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build run
scripts/build.sh
exec build/corvane
