#!/usr/bin/env bash
# Builds and runs every test three times: a normal build, one under
# AddressSanitizer and UndefinedBehaviorSanitizer with leak detection, and
# one under ThreadSanitizer with seven worker threads.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh build
(cd build && ctest --output-on-failure -j "$jobs")

scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")

# Every test again with KRO_THREADS set, so the tools and the library take
# their threaded paths (the thread tests set their own counts). Half as
# many at a time: ThreadSanitizer's shadow memory is several times a
# program's own, and a full-width run once saw an exec fail.
scripts/setup.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_TSAN=ON
(cd build-tsan && KRO_THREADS=7 TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$(( (jobs + 1) / 2 ))")

# A short fuzz run of every target from the seeds in the repository (about
# 30 s each, four at a time), with a fixed seed so that a green run repeats
# as one; the longer, unseeded release run is in docs/testing.md.
FUZZ_SEED=${FUZZ_SEED-1} scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
