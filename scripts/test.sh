#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, then a
# build under AddressSanitizer and UndefinedBehaviorSanitizer, one under
# ThreadSanitizer, then the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh build
# In the normal build every test must really run: a skip there means a tool or
# a facility (FUSE, a reader program) is missing and its checks were lost.
(cd build && ctest --output-on-failure -j"$jobs" | tee ctest.log)
if grep -q "tests did not run" build/ctest.log; then
  echo "tests were skipped in the normal build (see the list above)" >&2
  exit 1
fi

scripts/build.sh build-asan -DCORVEX_SANITIZE=ON -DCORVEX_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")

scripts/build.sh build-tsan -DCORVEX_TSAN=ON -DCORVEX_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -E 'e2e|Mount')

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  scripts/build.sh build-fuzz -DCORVEX_FUZZ=ON -DCORVEX_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  for f in build-fuzz/*_fuzz; do
    echo "fuzzing $(basename "$f") for 20 s"
    "$f" -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=0 >"$f.log" 2>&1 || { tail -50 "$f.log"; exit 1; }
  done
fi
echo "all tests passed"
