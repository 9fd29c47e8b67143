#!/usr/bin/env bash
# Installs the Debian packages a task needs; silent and quick when all are present.
# Usage: scripts/install-deps.sh build|run|test|bench|windows...
set -euo pipefail

build_pkgs=(g++ cmake make pkg-config libboost1.81-dev libssl-dev libcurl4-openssl-dev
  libc-ares-dev nlohmann-json3-dev libgtk-3-dev libwebkit2gtk-4.1-dev libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libicu-dev libjemalloc-dev)
# Korean text and emoji in the window render as empty boxes without these.
run_pkgs=(fonts-nanum fonts-noto-color-emoji)
# dpkg-dev (dpkg-shlibdeps) and desktop-file-utils: the package test builds the .deb and checks its
# desktop entry. clang 19 builds the fuzz targets (clang 14 cannot compile libstdc++ 12's std::expected).
# microsocks is the real SOCKS5 server (with and without a password) the SOCKS tests talk to.
test_pkgs=(xvfb x11-utils imagemagick chromium openssl nodejs npm dbus-x11 procps dpkg-dev desktop-file-utils
  iproute2 clang-19 libclang-rt-19-dev microsocks)
# dante-server: a second real SOCKS5 server for the bulk row through SOCKS (microsocks relays in small pieces).
bench_pkgs=(tinyproxy squid dante-server)
# The Windows build: the mingw-w64 cross compiler, GoogleTest's sources to build for it, Wine to run
# its suites; Boost and nlohmann/json headers, and the host's ICU for the locale tables.
windows_pkgs=(g++-mingw-w64-x86-64-posix wine64 wine googletest g++ cmake make libboost1.81-dev nlohmann-json3-dev
  libicu-dev openssl coreutils)

wanted=()
for group in "$@"; do
  case "$group" in
    build) wanted+=("${build_pkgs[@]}") ;;
    run)   wanted+=("${run_pkgs[@]}") ;;
    test)  wanted+=("${test_pkgs[@]}" "${run_pkgs[@]}") ;;
    bench) wanted+=("${bench_pkgs[@]}") ;;
    windows) wanted+=("${windows_pkgs[@]}") ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  # npm and node may come from outside Debian on some machines; accept them when present.
  case "$pkg" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm)    command -v npm  >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
# Services that packages start on install (squid, tinyproxy) are not wanted running.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
