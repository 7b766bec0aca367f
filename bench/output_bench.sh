#!/usr/bin/env bash
# What durable replacement costs: `unchunk` of a 4096x4096 KRO2 picture to
# PNG, with the output helper's fsyncs (the temporary file before the
# rename, the directory after it, the target after a copy in place) and
# from a build without them, for the three ways an output is put in place:
# a new name, a replaced file (rename), and a file with a second hard link
# (copy in place).
#
#   bench/output_bench.sh            # RUNS=10 timed runs per command
#
# Environment: BUILD_DIR (default <repo>/build-outbench), WORK (default
# /tmp/kro-output-bench; fsync costs what the disk under it makes it cost,
# nothing on a tmpfs), RUNS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-outbench}
NOSYNC_DIR=${BUILD_DIR}-nosync
WORK=${WORK:-/tmp/kro-output-bench}
RUNS=${RUNS:-10}

command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 1; }

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j4 --target unchunk enchunk kro_make_image >/dev/null
cmake -S "$ROOT" -B "$NOSYNC_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-DKRO_OUTPUT_NO_FSYNC >/dev/null
cmake --build "$NOSYNC_DIR" -j4 --target unchunk >/dev/null

mkdir -p "$WORK"
cd "$WORK"
if [ ! -s a.kro2 ]; then
  "$BUILD_DIR/kro_make_image" photo 4096 4096 a.png
  "$BUILD_DIR/enchunk" a.png a.kro2 64 2
fi
df -T . | tail -1 | awk '{print "file system under " ENVIRON["PWD"] ": " $2 " on " $1}'

SYNC=$BUILD_DIR/unchunk
NOSYNC=$NOSYNC_DIR/unchunk
hyperfine --warmup 2 --runs "$RUNS" --export-markdown "$WORK/output_bench.md" \
  --command-name 'new name, fsync' --prepare 'rm -f out.png other.png' "$SYNC a.kro2 out.png" \
  --command-name 'new name, no fsync' --prepare 'rm -f out.png other.png' "$NOSYNC a.kro2 out.png" \
  --command-name 'replace (rename), fsync' --prepare 'rm -f other.png; cp a.png out.png' "$SYNC a.kro2 out.png" \
  --command-name 'replace (rename), no fsync' --prepare 'rm -f other.png; cp a.png out.png' "$NOSYNC a.kro2 out.png" \
  --command-name 'hard link (copy in place), fsync' \
  --prepare 'rm -f out.png other.png; cp a.png out.png; ln out.png other.png' "$SYNC a.kro2 out.png" \
  --command-name 'hard link (copy in place), no fsync' \
  --prepare 'rm -f out.png other.png; cp a.png out.png; ln out.png other.png' "$NOSYNC a.kro2 out.png"
echo "table: $WORK/output_bench.md"
