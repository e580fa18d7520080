#!/usr/bin/env bash
# Installs what mounting needs, builds the program alone (no tests), and mounts
# SOURCE at MOUNTPOINT in the foreground (Ctrl-C or `fusermount -u MOUNTPOINT`
# unmounts). Extra arguments are passed on.
# The program runs in the repository folder: it reads the web page template,
# its script and the focus-pixel maps from the directory it starts in.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 SOURCE MOUNTPOINT [corvex options]" >&2
  exit 2
fi
src=$(realpath "$1"); mnt=$(realpath "$2"); shift 2
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh" build
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=OFF -DCORVEX_BENCH=OFF >/dev/null
cmake --build "$here/build" --target corvex -j"$(nproc)"
mkdir -p "$mnt"
cd "$here"
exec ./build/corvex --krx-dir="$src" "$mnt" -f "$@"
