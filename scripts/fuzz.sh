#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report of either) and
# runs each from its seeds in the repository. Any crash, leak, sanitizer
# report, timeout or broken invariant fails the script; the input that
# caused it is saved under the artifacts directory, printed at the end.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]
#   SECONDS_PER_TARGET  default 30; the release run uses 1800 (docs/testing.md)
#   TARGET              fuzz/NAME.cpp names; default every fuzz/*_fuzzer.cpp
# Environment: FUZZ_BUILD (build directory, default build-fuzz), FUZZ_JOBS
# (targets at a time, default 4), FUZZ_ARTIFACTS (default a new directory
# under /tmp), FUZZ_SEED (libFuzzer's random seed; unset, a new one each
# run). New corpus inputs go to a temporary directory, never into the
# repository.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
seed=()
[ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-4}
artifacts=${FUZZ_ARTIFACTS:-$(mktemp -d /tmp/kro-fuzz-artifacts.XXXXXX)}
mkdir -p "$artifacts"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKRO_BUILD_FUZZERS=ON -DKRO_BUILD_TESTS=OFF -DKRO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null

work=$(mktemp -d /tmp/kro-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Seeds: the test data of the target's format, kept small in the repository.
seeds_for() {
  local t=$1 dirs=()
  case $t in
    png_*) dirs=(tests/data/pngsuite tests/data/bad/png) ;;
    kro2_*) dirs=(tests/data/good tests/data/bad/kro2) ;;
    kro_*) dirs=(tests/data/good tests/data/bad/kro) ;;
    jpeg_*) dirs=(tests/data/jpeg tests/data/bad/jpeg) ;;
    gif_*) dirs=(tests/data/gif tests/data/bad/gif) ;;
    text_*|font_*) dirs=(tests/data/fonts tests/data/bad/font) ;;
    stream_*) dirs=(tests/data/pngsuite tests/data/good tests/data/bad/png tests/data/bad/kro2 tests/data/bad/kro) ;;
  esac
  dirs+=("fuzz/corpus/$t")
  for d in "${dirs[@]}"; do [ -d "$d" ] && echo "$d"; done
  return 0
}

run_one() {
  local t=$1
  mkdir -p "$work/$t"
  local seeds
  mapfile -t seeds < <(seeds_for "$t")
  # Leaks count; every report aborts, so libFuzzer writes the input out.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" "${seed[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$work/$t" "${seeds[@]}" >"$work/$t.log" 2>&1
}

failed=()
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
total=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if ! wait "${pids[$i]}"; then failed+=("$t"); fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$t.log" | tail -1 || true)
  total=$((total + ${execs:-0}))
  printf 'fuzz: %-24s %10s runs  %s\n' "$t" "${execs:-?}" "$cov"
done
printf 'fuzz: %-24s %10s runs\n' total "$total"

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "fuzz: $t FAILED; the last lines of its log:" >&2
    tail -n 60 "$work/$t.log" >&2
  done
  echo "fuzz: inputs that failed are in $artifacts" >&2
  exit 1
fi
rmdir "$artifacts" 2>/dev/null || true
