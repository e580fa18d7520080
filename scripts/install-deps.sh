#!/usr/bin/env bash
# Installs the Debian packages needed to build and run corvex ("build"), or
# those and everything the tests, benchmarks and fuzzers use ("all", the default).
set -euo pipefail
set_name=${1:-all}
build_packages=(
  cmake g++ make pkg-config
  libfuse-dev fuse lzma-dev libcivetweb-dev libtbb-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libimage-exiftool-perl dcraw libraw-bin gifsicle sox ffmpeg imagemagick
  python3 python3-pil libxml2-utils curl rsync
)
case "$set_name" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [build|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=120
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=120 --no-install-recommends "${missing[@]}"
fi
