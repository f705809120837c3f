#!/usr/bin/env bash
# Installs the Debian packages Quillon needs, when any is missing.
#   scripts/deps.sh          what building and running QLN needs (scripts/run.sh)
#   scripts/deps.sh --test   also what the tests, fuzzing, benchmarks and the format check need
#                            (scripts/test.sh, scripts/fuzz.sh)
set -euo pipefail

# Building QLN and its libraries, and running it: the compilers and build tools, the libraries the
# build links (headers through their -dev packages), the time zones for local dates, the
# sqlite3 tool README names for switching the network service on without a desktop, and Qt's
# translations of its own texts (standard buttons, context menus) in the user's language.
packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev libudev-dev libblkid-dev libxml2-dev libssl-dev
  libboost-dev libboost-regex-dev libboost-thread-dev libboost-system-dev
  libvips-dev libusb-1.0-0-dev libsystemd-dev
  qt6-base-dev libxcb1-dev qt6-translations-l10n
  tzdata
)

# Only the tests, fuzzing, benchmarks and the format check use these.
test_packages=(
  git clang-format-14
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 openssl dosfstools mtools libplist-utils util-linux
  ffmpeg python3-mutagen libimage-exiftool-perl imagemagick libxml2-utils
  libtag1-dev libavformat-dev libvips-tools
  dbus osslsigncode tshark gphoto2
  xvfb xdotool desktop-file-utils
  x11-utils fonts-dejavu-core fonts-wqy-microhei iproute2
  clang libfuzzer-14-dev
  at-spi2-core gir1.2-atspi-2.0 python3-gi wmdocker
)

case "${1:-}" in
  --test) packages+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Optional, for library/bench/ScanBench's comparison only (the tests never need it):
# QLN_BENCH_PACKAGES=1 scripts/deps.sh also installs MiniDLNA, without ever starting its service.
if [ "${QLN_BENCH_PACKAGES:-0}" = "1" ] && ! dpkg-query -W -f='${Status}' minidlna 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
    $SUDO chmod 755 "$guard"
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends minidlna || true
  if [ -n "$guard" ]; then $SUDO rm -f "$guard"; fi
  $SUDO systemctl disable --now minidlna >/dev/null 2>&1 || true
fi
