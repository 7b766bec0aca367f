#!/usr/bin/env bash
# The one-pass conversions against the build before them (BASE_DIR) and
# vips, side by side, interleaved, on:
#   - a 16384x16384 kro_make_image photo: PNG (zlib 6) and KRO2 (chunks of 256,
#     compressed);
#   - a SIDE_FLAT^2 (default 17000) structured picture written as an unfiltered
#     zlib-level-1 PNG (bench/make_flat.py).
# Each round runs unchunk and enchunk at KRO_THREADS=1 and $THREADS (default
# 15) with each build, a 512x512 cutout of the photo (RUNS_CUT runs each,
# default 9), and vips copy to a tiled deflate BigTIFF and to PNG. Printed:
# median wall time, median CPU time and the largest peak RSS per command,
# and the ratios the aims are stated in.
#
#   BASE_DIR=/path/to/old/build bench/one_pass_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build), BASE_DIR (optional), WORK
# (default /tmp/kro-stream, pictures kept between runs), ROUNDS (default 3),
# THREADS, SIDE_FLAT.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORK=${WORK:-/tmp/kro-stream}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-15}
RUNS_CUT=${RUNS_CUT:-9}
SIDE_FLAT=${SIDE_FLAT:-17000}
mkdir -p "$WORK"
cd "$WORK"
for tool in enchunk unchunk cutout kro_make_image; do
  [ -x "$BUILD_DIR/$tool" ] || { echo "missing $BUILD_DIR/$tool (build first)" >&2; exit 1; }
done
command -v vips >/dev/null || { echo "missing vips (libvips-tools)" >&2; exit 1; }

[ -f photo16384.png ] || "$BUILD_DIR/kro_make_image" photo 16384 16384 photo16384.png
[ -f photo16384-256.kro2 ] || "$BUILD_DIR/enchunk" photo16384.png photo16384-256.kro2 256 2
[ -f "flat$SIDE_FLAT.png" ] || python3 "$ROOT/bench/make_flat.py" "$SIDE_FLAT" "flat$SIDE_FLAT.png"
[ -f "flat$SIDE_FLAT.kro2" ] || "$BUILD_DIR/enchunk" "flat$SIDE_FLAT.png" "flat$SIDE_FLAT.kro2" 256 2

builds="new=$BUILD_DIR"
[ -n "${BASE_DIR:-}" ] && builds="base=$BASE_DIR $builds"
log=one_pass.txt
rm -f "$log"
# run LABEL CMD...: one timed run, "LABEL wall cpu KiB" appended to the log.
run() {
  local label=$1
  shift
  /usr/bin/time -f "$label %e %U %S %M" -a -o "$log" "$@" >/dev/null
}
echo "== one pass, $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
for r in $(seq "$ROUNDS"); do
  for b in $builds; do
    name=${b%%=*} dir=${b#*=}
    for t in 1 "$THREADS"; do
      KRO_THREADS=$t run "$name unchunk-photo t$t" "$dir/unchunk" photo16384-256.kro2 out.png
      KRO_THREADS=$t run "$name enchunk-photo t$t" "$dir/enchunk" photo16384.png out.kro2 64 2
      KRO_THREADS=$t run "$name enchunk-flat t$t" "$dir/enchunk" "flat$SIDE_FLAT.png" out.kro2 64 2
      KRO_THREADS=$t run "$name unchunk-flat t$t" "$dir/unchunk" "flat$SIDE_FLAT.kro2" out.png
    done
    for k in $(seq "$RUNS_CUT"); do
      KRO_THREADS=1 run "$name cutout-512 t1" "$dir/cutout" photo16384-256.kro2 cut.png 7000 5000 512 512
    done
  done
  run "vips tiff-photo" vips copy photo16384.png "out.tif[tile,compression=deflate,bigtiff]"
  run "vips png-photo" vips copy out.tif vips.png
  run "vips tiff-flat" vips copy "flat$SIDE_FLAT.png" "out.tif[tile,compression=deflate,bigtiff]"
  run "vips png-flat" vips copy out.tif vips.png
done
rm -f out.png out.kro2 out.tif vips.png cut.png
python3 - "$log" "$THREADS" <<'PY'
import collections, statistics, sys
wall = collections.defaultdict(list); cpu = collections.defaultdict(list); rss = collections.defaultdict(int)
for line in open(sys.argv[1]):
    *label, e, u, s, m = line.split()
    k = " ".join(label)
    wall[k].append(float(e)); cpu[k].append(float(u) + float(s)); rss[k] = max(rss[k], int(m))
med = {k: statistics.median(v) for k, v in wall.items()}
for k in sorted(wall):
    print(f"{k:28s} wall {med[k]:7.3f} s  cpu {statistics.median(cpu[k]):7.3f} s  peak RSS {rss[k] / 1024:7.1f} MiB  ({len(wall[k])} runs)")
t = "t" + sys.argv[2]
def ratio(text, a, b):
    if a in med and b in med and med[b] > 0:
        print(f"{text}: {med[a] / med[b]:.2f}")
for b in ("base", "new"):
    for what in ("unchunk-photo", "enchunk-photo", "enchunk-flat", "unchunk-flat"):
        ratio(f"{b} {what} t1 over {t}", f"{b} {what} t1", f"{b} {what} {t}")
    ratio(f"{b} enchunk-photo / vips tiff", f"{b} enchunk-photo t1", "vips tiff-photo")
    ratio(f"{b} enchunk-flat / vips tiff", f"{b} enchunk-flat t1", "vips tiff-flat")
    ratio(f"vips png / {b} unchunk-photo", "vips png-photo", f"{b} unchunk-photo t1")
    ratio(f"vips png / {b} unchunk-photo {t}", "vips png-photo", f"{b} unchunk-photo {t}")
PY
