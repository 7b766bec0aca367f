#!/usr/bin/env bash
# Builds and runs every test four times: a normal build, one with the SIMD
# kernels off (their scalar twins), one under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak detection, and one under
# ThreadSanitizer with seven worker threads; then a short fuzz run.
# Every stage runs, whatever the ones before it gave, and prints one line;
# a failing stage prints what failed below it (for the tests: the failing
# tests' output and ctest's summary). Each stage's whole output is kept in
# test-logs/STAGE.log. The status is 1 when any stage failed. KRO_JOBS
# (default: the CPUs) is how many compilers and tests run at a time.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${KRO_JOBS:-$(nproc)}
logs=test-logs
mkdir -p "$logs"
failed=()

# A ctest log without the lines of tests that start or pass: what is left is
# the failing tests' output, the skipped tests and the summary.
ctestSummary() {
  grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^$' "$1"
}

# stage NAME COMMAND...: runs COMMAND with its output in test-logs/NAME.log.
stage() {
  local name=$1 log=$logs/$1.log start=$SECONDS status
  shift
  "$@" >"$log" 2>&1
  status=$?
  local took="$((SECONDS - start)) s"
  if grep -q '^Test project ' "$log"; then
    local result
    result=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
    if [ $status -eq 0 ]; then
      echo "$name: ok, $took: $result$(grep -q 'did not run' "$log" &&
        echo "; skipped: $(sed -n '/did not run:/,/^$/s/^\t[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | tr '\n' ',' | sed 's/,$//; s/,/, /g')")"
    else
      echo "$name: FAILED, $took (whole log: $log):"
      ctestSummary "$log" | sed 's/^/  /'
    fi
  elif [ $status -eq 0 ]; then
    echo "$name: ok, $took"
  else
    echo "$name: FAILED, $took; the end of $log:"
    tail -n 40 "$log" | sed 's/^/  /'
  fi
  [ $status -eq 0 ] || failed+=("$name")
  return $status
}

# A build's tests run only when it built.
buildAndTest() {
  local name=$1 dir=$2
  shift 2
  local options=() env=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  env=("$@")
  if stage "build${name:+-$name}" scripts/setup.sh "$dir" "${options[@]}"; then
    stage "tests${name:+-$name}" env "${env[@]}" bash -c 'cd "$1" && shift && ctest --output-on-failure "$@"' \
      _ "$dir" -j "$ctestJobs"
  else
    echo "tests${name:+-$name}: not run (the build failed)"
    failed+=("tests${name:+-$name}")
  fi
}

# Warnings are errors here (KRO_WERROR), so none creeps in unseen.
ctestJobs=$jobs
buildAndTest "" build -DKRO_WERROR=ON --
# x86-64 always has SSE2, so the scalar twins of the SIMD kernels (Paeth,
# KRO2's predictor and unpredict, the text blend) are built and tested
# only here.
buildAndTest scalar build-scalar -DKRO_SIMD=OFF -DKRO_WERROR=ON --
ctestJobs=$jobs
buildAndTest asan build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_SANITIZE=ON -DKRO_WERROR=ON -- \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Every test again with KRO_THREADS set, so the tools and the library take
# their threaded paths (the thread tests set their own counts). Half as
# many at a time: ThreadSanitizer's shadow memory is several times a
# program's own, and a full-width run once saw an exec fail.
ctestJobs=$(((jobs + 1) / 2))
buildAndTest tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRO_TSAN=ON -DKRO_WERROR=ON -- \
  KRO_THREADS=7 TSAN_OPTIONS=halt_on_error=1

# A short fuzz run of every target from the seeds in the repository (about
# 30 s each, four at a time), with a fixed seed so that a green run repeats
# as one; the longer, unseeded release run is in docs/testing.md.
if stage fuzz env FUZZ_SEED="${FUZZ_SEED-1}" scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; then
  tail -n 1 "$logs/fuzz.log" | sed 's/^/  /'
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (logs in $logs/)"
  exit 1
fi
echo "every stage passed (logs in $logs/)"
