#!/usr/bin/env bash
# Overview levels: a PNG to a KRO2 file with its levels (enchunk, then kro
# levels) against vips making a tiled deflate pyramid TIFF from the same
# PNG, side by side, in alternating rounds; wall time and peak RSS.
#
#   bench/levels_bench.sh                 # the 16384x16384 photo, 3 rounds
#   SIDE=4096 ROUNDS=1 bench/levels_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build), WORK (default
# /tmp/kro-levels, kept: the photo takes a while to make), SIDE (default
# 16384), ROUNDS (default 3), CS (chunk side, default 256, the viewer's
# tile), THREADS (KRO_THREADS of ours, default: the CPUs; vips takes its own
# default, one thread per CPU), GIGA (side of a flat picture, e.g. 65536,
# that then gets its levels too, ours alone; default 0, none). Printed: per step the median wall time and
# largest peak RSS, and the median ratio (enchunk + kro levels) / vips.
# Checked: every level of the KRO2 file reads back (kro info lists them)
# and level 0 converts to the same PNG as before the levels were added.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORK=${WORK:-/tmp/kro-levels}
SIDE=${SIDE:-16384}
GIGA=${GIGA:-0}
ROUNDS=${ROUNDS:-3}
CS=${CS:-256}
THREADS=${THREADS:-$(nproc)}
mkdir -p "$WORK"
cd "$WORK"
for tool in enchunk unchunk kro kro_make_image; do
  [ -x "$BUILD_DIR/$tool" ] || { echo "missing $BUILD_DIR/$tool (build first)" >&2; exit 1; }
done
command -v vips >/dev/null || { echo "missing vips (libvips-tools)" >&2; exit 1; }

# time_rss LABEL CMD...: runs CMD, appends "LABEL seconds KiB" to runs.txt.
time_rss() {
  local label=$1
  shift
  /usr/bin/time -f "$label %e %M" -a -o runs.txt "$@" >/dev/null
}

# The photo: ours and vips' in alternating rounds.
photo_rounds() {
  [ -s "photo-$SIDE.png" ] || "$BUILD_DIR/kro_make_image" photo "$SIDE" "$SIDE" "photo-$SIDE.png"

  rm -f runs.txt
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs, KRO_THREADS=$THREADS, cs $CS"
  for round in $(seq "$ROUNDS"); do
    rm -f p.kro2 v.tif
    KRO_THREADS=$THREADS time_rss enchunk "$BUILD_DIR/enchunk" "photo-$SIDE.png" p.kro2 "$CS" 2
    KRO_THREADS=$THREADS time_rss kro-levels "$BUILD_DIR/kro" levels p.kro2
    time_rss vips-pyramid vips tiffsave "photo-$SIDE.png" v.tif --tile --pyramid --compression deflate --bigtiff
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$BUILD_DIR/kro" info p.kro2
  ls -l p.kro2 v.tif | awk '{print $5, $9}'

  # Level 0 is the picture as it was: unchunk gives back the PNG's pixels.
  KRO_THREADS=$THREADS "$BUILD_DIR/unchunk" p.kro2 back.png
  KRO_THREADS=$THREADS "$BUILD_DIR/enchunk" back.png again.kro2 "$CS" 2
  KRO_THREADS=$THREADS "$BUILD_DIR/enchunk" "photo-$SIDE.png" plain.kro2 "$CS" 2
  cmp -s again.kro2 plain.kro2 || { echo "level 0 changed" >&2; exit 1; }
  rm -f back.png again.kro2 plain.kro2

  python3 - <<'PY'
import collections, statistics
t = collections.defaultdict(list); m = collections.defaultdict(int)
for line in open("runs.txt"):
    k, s, kb = line.split()
    t[k].append(float(s)); m[k] = max(m[k], int(kb))
for k in t:
    print(f"{k:14s} median {statistics.median(t[k]):7.2f} s  peak RSS {m[k] / 1024:7.1f} MiB  ({len(t[k])} runs)")
ours = [a + b for a, b in zip(t["enchunk"], t["kro-levels"])]
ratios = [o / v for o, v in zip(ours, t["vips-pyramid"])]
print(f"enchunk + kro levels: median {statistics.median(ours):.2f} s; / vips: median {statistics.median(ratios):.2f}"
      f" (rounds: {', '.join(f'{r:.2f}' for r in ratios)})")
PY
}
[ "$ROUNDS" -gt 0 ] && photo_rounds

[ "$GIGA" = 0 ] && exit 0
# The gigapixel picture of bench/stream_bench.sh (bench/make_flat.py).
[ -f "flat$GIGA.png" ] || python3 "$ROOT/bench/make_flat.py" "$GIGA" "flat$GIGA.png"
echo "== flat$GIGA.png ($(du -h "flat$GIGA.png" | cut -f1)), $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f runs.txt
KRO_THREADS=$THREADS time_rss giga-enchunk "$BUILD_DIR/enchunk" "flat$GIGA.png" flat.kro2 "$CS" 2
KRO_THREADS=$THREADS time_rss giga-kro-levels "$BUILD_DIR/kro" levels flat.kro2
"$BUILD_DIR/kro" info flat.kro2
ls -l flat.kro2 | awk '{print $5, $9}'
awk '{printf "%-16s %7.2f s  peak RSS %7.1f MiB\n", $1, $2, $3 / 1024}' runs.txt
