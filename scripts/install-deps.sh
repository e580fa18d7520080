#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test corvex.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  libfuse-dev fuse lzma-dev libcivetweb-dev libtbb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libimage-exiftool-perl dcraw libraw-bin gifsicle sox ffmpeg imagemagick
  python3 python3-pil libxml2-utils curl rsync
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=120
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}"
fi
