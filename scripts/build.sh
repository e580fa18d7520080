#!/usr/bin/env bash
# Configures and builds everything, tests and benchmarks included, into build/
# (or the directory given), passing extra CMake options (which win over these).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=ON -DCORVEX_BENCH=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
