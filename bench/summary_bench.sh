#!/usr/bin/env bash
# unchunk of an 8192x8192 photo and of the same photo keyed (every fourth
# 5x3 block fully transparent magenta), side by side: BASE_DIR's build (the
# code before KRO2 chunk summaries) on the version 1 file it writes, this
# build on the version 2 file it writes and on the version 1 file. Every
# PNG must be the same bytes. Printed: per picture, thread count and build,
# each run's wall and user+sys CPU seconds.
#
#   BASE_DIR=/tmp/base/build bench/summary_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build), BASE_DIR (required), WORK
# (default /tmp/kro-summary), SIDE (default 8192), RUNS (default 5),
# THREADS (default "1 15").
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build} base=${BASE_DIR:?BASE_DIR: a build of the code before}
work=${WORK:-/tmp/kro-summary} side=${SIDE:-8192} runs=${RUNS:-5}
mkdir -p "$work" && cd "$work"
for b in base new; do
  dir=$build && [ $b = base ] && dir=$base
  "$dir/kro_make_image" photo "$side" "$side" photo-$b.kro2 64 2
  cc -O2 -I"$repo/kro" "$repo/bench/make_keyed.c" -o make_keyed-$b "$dir/libkro.a" \
    -lzstd -lpng -lz -ldeflate -lisal -lstdc++ -lm -lpthread
  ./make_keyed-$b photo-$b.kro2 keyed-$b.kro2
done
for pic in photo keyed; do
  for t in ${THREADS:-1 15}; do
    for ((r = 0; r < runs; r++)); do
      for cfg in "before $base/unchunk $pic-base.kro2" "v2 $build/unchunk $pic-new.kro2" \
                 "v1 $build/unchunk $pic-base.kro2"; do
        set -- $cfg
        /usr/bin/time -f "$pic threads=$t $1 %e s wall %U+%S s cpu" env KRO_THREADS=$t "$2" "$3" out-$1.png
      done
      cmp out-before.png out-v2.png && cmp out-before.png out-v1.png
    done
  done
done
