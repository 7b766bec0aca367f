#!/usr/bin/env bash
# unchunk and enchunk of the 4096x4096 pictures at KRO_THREADS=1 and 15,
# beside libpng's one-thread decode of the same PNG, with the time of each
# stage (read, encode, close), against the same at an earlier revision.
#
#   bench/threads_bench.sh                 # ~3 min
#   RUNS=15 BASE_REV= bench/threads_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build-threadsbench), WORK (default
# /tmp/kro-pngw, where bench/png_write_bench.sh leaves a.png, a.kro2 and
# c.kro2), RUNS (timed runs per command, default 9), THREADS (default 15),
# BASE_REV (the revision to compare with, default the one before the
# threads work; empty to skip), REPO (the git tree BASE_REV is taken from,
# default the sources' own), ROUNDS (rounds of the speed-up check below,
# default 20; 0 skips it). Times are hyperfine means and, per stage,
# medians; the load average is printed with them.
#
# The speed-up check runs `unchunk a.kro2` at N=1 and N=THREADS, of each
# build, one after another in rounds, so that the machine's drift (up to
# 3x within minutes on a shared VM) falls on all of them alike; it prints
# each command's median and min and the median (and quartiles) of the
# per-round ratios N=1 / N=THREADS and base / this build.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-threadsbench}
WORK=${WORK:-/tmp/kro-pngw}
RUNS=${RUNS:-9}
THREADS=${THREADS:-15}
BASE_REV=${BASE_REV-7a14513}
REPO=${REPO:-$ROOT}
ROUNDS=${ROUNDS:-20}
say() { printf '\n== %s\n' "$*" >&2; }
command -v hyperfine >/dev/null || { echo "missing hyperfine" >&2; exit 1; }
for f in a.png a.kro2 c.kro2; do
  [ -f "$WORK/$f" ] || { echo "missing $WORK/$f (bench/png_write_bench.sh makes it)" >&2; exit 1; }
done
OUT=$(mktemp -d "${TMPDIR:-/tmp}/kro-threads.XXXXXX")
trap 'rm -rf "$OUT"' EXIT

# Stage timers: the tools' calls one by one, each timed.
cat > "$OUT/stages.cpp" <<'EOF'
#include <chrono>
#include <cstdio>
#include <cstring>
#include "kro.h"
static double now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
int main(int argc, char **argv) {
  const bool un = std::strcmp(argv[1], "unchunk") == 0, decodeOnly = std::strcmp(argv[1], "decode") == 0;
  const double t0 = now();
  FILE *in = std::fopen(argv[2], "rb");
  kroImagePtr im = un ? kroImageCreateFromKro2(in) : kroImageCreateFromPng(in);
  std::fclose(in);
  const double t1 = now();
  if (!im) return 1;
  if (decodeOnly) {
    std::printf("read %.1f\n", t1 - t0);
    return 0;
  }
  kroOutputPtr out = kroOutputOpen(argv[3]);
  if (un)
    kroImagePng(im, kroOutputFile(out));
  else
    kroImageKro2(im, kroOutputFile(out), 64, 2);
  const double t2 = now();
  const int rc = kroOutputClose(out);
  const double t3 = now();
  kroImageDestroy(im);
  const double t4 = now();
  std::printf("read %.1f encode %.1f close %.1f destroy %.1f total %.1f\n", t1 - t0, t2 - t1, t3 - t2,
              t4 - t3, t4 - t0);
  return rc != 0;
}
EOF

build() {  # build SRC_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$2" -j4 --target unchunk enchunk >/dev/null
  c++ -O2 -std=c++17 -I"$1/kro" "$OUT/stages.cpp" "$2/libkro.a" -lpng16 -ldeflate -lz -lzstd -lpthread \
    -o "$2/stages"
}
say "building (Release) in $BUILD_DIR"
build "$ROOT" "$BUILD_DIR"
BASE=""
if [ -n "$BASE_REV" ]; then
  say "building $BASE_REV"
  src=$BUILD_DIR-base-src  # one place, so the build directory's cache stays valid
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$REPO" archive "$BASE_REV" | tar -x -C "$src"
  build "$src" "$BUILD_DIR-base"
  BASE=$BUILD_DIR-base
fi
uptime

cd "$WORK"
if [ "$ROUNDS" -gt 0 ]; then
  say "speed-up: unchunk a.kro2 in $ROUNDS rounds, N=1 and N=$THREADS in turns"
  python3 - "$ROUNDS" "$THREADS" "$OUT" $BASE "$BUILD_DIR" <<'PY'
import os, statistics, subprocess, sys, time
rounds, threads, out, builds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
cmds = [(b, n) for b in builds for n in ("1", threads)]
times = {c: [] for c in cmds}
for r in range(rounds + 2):  # the first two warm the caches
    for b, n in cmds:
        env = dict(os.environ, KRO_THREADS=n)
        t = time.perf_counter()
        subprocess.run([b + "/unchunk", "a.kro2", "%s/r%s.png" % (out, n)], env=env, check=True)
        if r >= 2:
            times[(b, n)].append((time.perf_counter() - t) * 1000)
def quartiles(q):
    q = sorted(q)
    return "%.2f [%.2f, %.2f]" % (statistics.median(q), q[len(q) // 4], q[(3 * len(q)) // 4])
for c in cmds:
    print("%-60s N=%-3s median %6.1f ms  min %6.1f" % (c[0][-60:], c[1], statistics.median(times[c]), min(times[c])))
for b in builds:
    print("%-60s N=1 / N=%s per round: %s" % (b[-60:], threads, quartiles(
        [x / y for x, y in zip(times[(b, "1")], times[(b, threads)])])))
if len(builds) == 2:
    for n in ("1", threads):
        print("base / this build, N=%-3s per round: %s" % (n, quartiles(
            [x / y for x, y in zip(times[(builds[0], n)], times[(builds[1], n)])])))
PY
  uptime
fi
for b in $BASE $BUILD_DIR; do
  say "$b"
  hyperfine -N --warmup 1 --runs "$RUNS" \
    "env KRO_THREADS=1 $b/unchunk a.kro2 $OUT/a1.png" \
    "env KRO_THREADS=$THREADS $b/unchunk a.kro2 $OUT/aN.png" \
    "env KRO_THREADS=1 $b/unchunk c.kro2 $OUT/c1.png" \
    "env KRO_THREADS=1 $b/enchunk a.png $OUT/a1.kro2 64 2" \
    "env KRO_THREADS=$THREADS $b/enchunk a.png $OUT/aN.kro2 64 2" \
    "env KRO_THREADS=1 $b/stages decode a.png" 2>&1 | grep -E "^Benchmark|Time"
  cmp -s "$OUT/a1.kro2" a.kro2 && cmp -s "$OUT/aN.kro2" a.kro2 || echo "enchunk: not the file enchunk wrote before" >&2
  for job in "unchunk a.kro2 $OUT/s.png" "enchunk a.png $OUT/s.kro2" "decode a.png"; do
    for n in 1 "$THREADS"; do
      printf '%-8s N=%-3s %-34s ' "${job%% *}" "$n" "$(echo "$job" | cut -d' ' -f2)"
      for i in $(seq "$RUNS"); do KRO_THREADS=$n "$b/stages" $job; done | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin]
print("  ".join("%s %.1f" % (rows[0][k], statistics.median(float(r[k + 1]) for r in rows))
                for k in range(0, len(rows[0]), 2)), "(ms, median)")'
    done
  done
done
uptime
