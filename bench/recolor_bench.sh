#!/usr/bin/env bash
# recolor on a 4096x4096 palette KRO2 picture with a 256-entry palette,
# timed against the same reads and rewrite without the palette copy
# (recolor_baseline) and against ImageMagick's -remap on the same pictures
# as PNG. Prints medians, ratios and the commands behind them.
#
#   bench/recolor_bench.sh           # ~1 min
#   RUNS=30 bench/recolor_bench.sh   # more timed runs of the kro commands
#
# Environment: BUILD_DIR (default <repo>/build-bench), WORK (default
# /tmp/kro-recolor-bench, where the pictures go), RUNS (default 15),
# IM_RUNS (default 3: one ImageMagick run takes ~12 s).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kro-recolor-bench}
RUNS=${RUNS:-15}
IM_RUNS=${IM_RUNS:-3}
MAGICK=/usr/bin/convert  # by full path: PATH may hold another convert

say() { printf '\n== %s\n' "$*" >&2; }

for tool in "$MAGICK" /usr/bin/time "$(command -v hyperfine || true)" "$(command -v python3 || true)"; do
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "recolor_bench.sh needs ImageMagick ($MAGICK), /usr/bin/time, hyperfine and python3;" \
      "bench/compare.sh installs the first three" >&2
    exit 1
  fi
done

say "building (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF \
  -DKRO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j4 --target recolor recolor_baseline enchunk kro_make_image >/dev/null
RECOLOR=$BUILD_DIR/recolor
BASELINE=$BUILD_DIR/bench/recolor_baseline

say "inputs in $WORK"
mkdir -p "$WORK"
cd "$WORK"
# Target: 256 hue colours in rings over a checkerboard, as PNG and as KRO2.
[ -f target.png ] || "$BUILD_DIR/kro_make_image" palette 4096 4096 target.png
[ -f target0.kro2 ] || "$BUILD_DIR/enchunk" target.png target0.kro2 64 2
# Palette: a photo quantised to 256 colours by ImageMagick, a palette quite
# unlike the target's, so most entries move and several old ones merge.
[ -f photo.png ] || "$BUILD_DIR/kro_make_image" photo 512 512 photo.png
[ -f palette.png ] || "$MAGICK" photo.png -colors 256 PNG8:palette.png
[ -f palette.kro2 ] || "$BUILD_DIR/enchunk" palette.png palette.kro2 64 2
# The target's own palette in a small file: every index maps to itself, so
# both programs encode the very same pixels and only the copy differs.
[ -f same.kro2 ] || "$BUILD_DIR/kro_make_image" palette 64 64 same.kro2
entries() { od -An -tu1 -j32 -N2 "$1" | awk '{print $1 * 256 + $2}'; }
for f in target0.kro2 palette.kro2 same.kro2; do
  [ "$(entries "$f")" = 256 ] || { echo "$f: $(entries "$f") palette entries, want 256" >&2; exit 1; }
done

say "timing ($RUNS runs each; ImageMagick $IM_RUNS)"
# Every run rewrites target.kro2, so each starts from a fresh copy.
hyperfine -N -w 3 -r "$RUNS" --export-json kro.json --prepare 'cp target0.kro2 target.kro2' \
  "$RECOLOR palette.kro2 target.kro2" "$BASELINE palette.kro2 target.kro2" \
  "$RECOLOR same.kro2 target.kro2" "$BASELINE same.kro2 target.kro2" >/dev/null
hyperfine -N -r "$IM_RUNS" --export-json im.json \
  "$MAGICK target.png -remap palette.png out-im.png" >/dev/null

# The rewritten target: compressed (format byte 2), chunk side 128.
cp target0.kro2 target.kro2
"$RECOLOR" palette.kro2 target.kro2
header=$(od -An -tu1 -j11 -N13 target.kro2 | tr -s ' ')
case "$header" in
  " 2 0 0 16 0 0 0 16 0 0 0 0 128") ;;
  *) echo "target.kro2 header bytes 11..23 are '$header'" >&2; exit 1 ;;
esac

# Peak resident memory, one run each.
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
cp target0.kro2 target.kro2
RSS_RECOLOR=$(rss "$RECOLOR" palette.kro2 target.kro2)
cp target0.kro2 target.kro2
RSS_BASELINE=$(rss "$BASELINE" palette.kro2 target.kro2)
RSS_MAGICK=$(rss "$MAGICK" target.png -remap palette.png out-im.png)
export RSS_RECOLOR RSS_BASELINE RSS_MAGICK
SIZE_BEFORE=$(stat -c %s target0.kro2)
cp target0.kro2 target.kro2
"$RECOLOR" palette.kro2 target.kro2
SIZE_AFTER=$(stat -c %s target.kro2)
export SIZE_BEFORE SIZE_AFTER

python3 - "$RECOLOR" "$BASELINE" "$MAGICK" <<'EOF' | tee recolor-results.txt
import json, sys
recolor, baseline, magick = sys.argv[1:]
runs = json.load(open("kro.json"))["results"] + json.load(open("im.json"))["results"]
# Medians, and minimums as well: on a loaded machine the fastest run is
# the one least disturbed.
med = {r["command"]: r["median"] * 1000 for r in runs}
low = {r["command"]: r["min"] * 1000 for r in runs}
def ratio(a, b): return f"{med[a] / med[b]:.2f}x (min {low[a] / low[b]:.2f}x)"
rp, bp = f"{recolor} palette.kro2 target.kro2", f"{baseline} palette.kro2 target.kro2"
rs, bs = f"{recolor} same.kro2 target.kro2", f"{baseline} same.kro2 target.kro2"
im = f"{magick} target.png -remap palette.png out-im.png"
print("| figure | value | goal |")
print("|---|---|---|")
print(f"| recolor / baseline, photo palette | {ratio(rp, bp)} | <= 1.2 |")
print(f"| recolor / baseline, own palette | {ratio(rs, bs)} | <= 1.2 |")
print(f"| ImageMagick -remap / recolor | {med[im] / med[rp]:.1f}x | > 1 |")
import os
kib = lambda name: int(os.environ[name]) / 1024
print(f"| peak RSS: recolor, recolor_baseline, ImageMagick | {kib('RSS_RECOLOR'):.1f}, {kib('RSS_BASELINE'):.1f}, {kib('RSS_MAGICK'):.1f} MiB | - |")
print(f"| target.kro2 before / after recolor | {int(os.environ['SIZE_BEFORE'])} / {int(os.environ['SIZE_AFTER'])} bytes | - |")
print()
print("| median | min | command |")
print("|---|---|---|")
for r in runs:
    print(f"| {r['median'] * 1000:.1f} ms | {r['min'] * 1000:.1f} ms | `{r['command'].replace(recolor, 'recolor').replace(baseline, 'recolor_baseline')}` |")
EOF
