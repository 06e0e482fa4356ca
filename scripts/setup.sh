#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the simulator need.
# With --arch armhf also the cross toolchain, the user-mode emulator and the armhf
# development packages of every library the controller links (multiarch).
# Safe to run again: apt-get skips what is already there.
# Usage: scripts/setup.sh [--arch amd64|armhf]
set -euo pipefail
arch=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  clang libclang-rt-14-dev libclang-14-dev llvm-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libasound2-plugins alsa-utils
  libopus-dev libusb-1.0-0-dev libpng-dev libfreetype-dev libssl-dev libglib2.0-dev libsystemd-dev
  fonts-dejavu-core fonts-dejavu-extra fonts-paratype
  dpkg-dev lintian systemd strace
  libfftw3-dev libhamlib-utils
  libcivetweb-dev chromium chromium-driver nodejs
)
# The browser test's driver comes from the npm registry (tests/browser/package-lock.json);
# npm itself comes with Node.js on some installations, as its own package on Debian's.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
# The libraries the controller and its tests link, as multiarch development packages,
# and the C++ runtime the emulated programs load from the multiarch directories.
CROSS_LIBS=(
  libasound2-dev libopus-dev libusb-1.0-0-dev libpng-dev libfreetype-dev libssl-dev
  libglib2.0-dev libsystemd-dev libgtest-dev libgmock-dev libcivetweb-dev libfftw3-dev
  libstdc++6 libgcc-s1
)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0
case "$arch" in
  ""|amd64) ;;
  armhf)
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
      $SUDO dpkg --add-architecture armhf
      $SUDO apt-get update -q
      updated=1
    fi
    PACKAGES+=(crossbuild-essential-armhf qemu-user)
    for p in "${CROSS_LIBS[@]}"; do PACKAGES+=("$p:armhf"); done
    ;;
  *) echo "unknown architecture $arch (amd64 or armhf)" >&2; exit 2 ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$updated" -eq 1 ] || $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The browser test's driver, at the versions the lock file pins (native builds only).
if [ -z "$arch" ] || [ "$arch" = amd64 ]; then
  (cd "$(dirname "$0")/../tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
