#!/usr/bin/env bash
# Installs the Debian packages needed to build and run corvex ("build"), or
# those and everything the tests, benchmarks and fuzzers use ("all", the default).
# Both also put the web page's script, jQuery 1.12.0 from the npm registry,
# beside the page template in the repository folder, where corvex.sh starts
# the program.
set -euo pipefail
cd "$(dirname "$0")/.."
set_name=${1:-all}
build_packages=(
  cmake g++ make pkg-config
  libfuse-dev fuse lzma-dev libcivetweb-dev libtbb-dev
)
# npm comes with the machine's Node.js where there is one; Debian's otherwise.
command -v node >/dev/null 2>&1 || build_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || build_packages+=(npm)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libimage-exiftool-perl dcraw libraw-bin gifsicle sox ffmpeg imagemagick
  python3 python3-pil libxml2-utils curl rsync
  chromium chromium-driver python3-selenium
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

jquery=jquery-1.12.0.min.js
if [ ! -s "$jquery" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent jquery@1.12.0 >/dev/null && tar -xzf jquery-1.12.0.tgz package/dist/jquery.min.js)
  # The page serves this file to every browser that opens it: take only the
  # exact release the page was written for.
  want=5f1ab65fe2ad6b381a1ae036716475bf78c9b2e309528cf22170c1ddeefddcbf
  got=$(sha256sum "$tmp/package/dist/jquery.min.js" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "jquery@1.12.0 from the npm registry is not the expected file (sha256 $got)" >&2
    exit 1
  fi
  cp "$tmp/package/dist/jquery.min.js" "$jquery.part"
  mv "$jquery.part" "$jquery"
fi
