#!/usr/bin/env bash
# Streaming conversions: time and peak RSS of enchunk and unchunk against
# vips on one picture, side by side, then the gigapixel demonstration.
#
#   bench/stream_bench.sh                  # 17000x17000 photo, then 65536^2 flat
#   SIDE=8192 GIGA=0 bench/stream_bench.sh # a quick run
#
# Environment: BUILD_DIR (default <repo>/build), WORK (default
# /tmp/kro-stream, kept between runs: the pictures take minutes to make),
# SIDE (side of the photo, default 17000: past 2^28 pixels), ROUNDS (rounds
# of alternation, default 3), GIGA (side of the flat picture, default
# 65536; 0 skips it), THREADS (KRO_THREADS of a second unchunk and enchunk
# run, for the memory at N threads; default 15), PHOTO_RUN=0 and PALETTE=0 skip
# the photo and the palette picture. SCALING=1 runs only the thread
# scaling section: unchunk of a 4096x4096 kro_make_image photo in chunks of
# 64 and 256 at KRO_THREADS=1 and $THREADS, RUNS times each (default 9),
# interleaved with the same runs of BASE_DIR's build when it is set (a
# build of the code before, for a side by side); printed: median wall
# time, user+sys CPU time and peak RSS, and the speed-up of $THREADS
# threads over one.
#
# The photo is a kro_make_image photo of 16384^2 resized to SIDE by vips
# (which streams), saved as an 8-bit RGB PNG. Each round runs, one after
# another: enchunk, vips copy to a tiled deflate BigTIFF, unchunk, vips copy
# to PNG. Printed: per command the median wall time and the largest peak
# RSS, and the median ratios enchunk/vips-tiff and vips-png/unchunk. Every
# pixel is checked: the PNG that unchunk writes goes through enchunk again
# and must give the same KRO2 bytes (KRO2 is lossless and deterministic).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WORK=${WORK:-/tmp/kro-stream}
SIDE=${SIDE:-17000}
ROUNDS=${ROUNDS:-3}
GIGA=${GIGA:-65536}
THREADS=${THREADS:-15}
mkdir -p "$WORK"
cd "$WORK"
for tool in enchunk unchunk cutout kro_make_image; do
  [ -x "$BUILD_DIR/$tool" ] || { echo "missing $BUILD_DIR/$tool (build first)" >&2; exit 1; }
done
command -v vips >/dev/null || { echo "missing vips (libvips-tools)" >&2; exit 1; }

# time_rss LABEL CMD...: runs CMD, appends "LABEL seconds KiB" to runs.txt.
time_rss() {
  local label=$1
  shift
  /usr/bin/time -f "$label %e %M" -a -o runs.txt "$@" >/dev/null
}
report() {
  python3 - "$@" <<'PY'
import collections, statistics, sys
t = collections.defaultdict(list); m = collections.defaultdict(int)
for line in open("runs.txt"):
    k, s, kb = line.split()
    t[k].append(float(s)); m[k] = max(m[k], int(kb))
for k in t:
    print(f"{k:28s} median {statistics.median(t[k]):8.2f} s  peak RSS {m[k] / 1024:8.1f} MiB  ({len(t[k])} runs)")
def ratio(a, b):
    if t[a] and t[b]:
        print(f"{a} / {b}: {statistics.median(t[a]) / statistics.median(t[b]):.2f}")
ratio("enchunk", "vips-tiff")
ratio("vips-png", "unchunk")
PY
}

if [ "${SCALING:-0}" != 0 ]; then
  RUNS=${RUNS:-9}
  for cs in 64 256; do
    [ -f "scale$cs.kro2" ] || "$BUILD_DIR/kro_make_image" photo 4096 4096 "scale$cs.kro2" "$cs" 2
  done
  echo "== unchunk of a 4096x4096 photo, $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
  rm -f scale.txt
  builds="new=$BUILD_DIR"
  [ -n "${BASE_DIR:-}" ] && builds="base=$BASE_DIR $builds"
  for r in $(seq "$RUNS"); do
    for cs in 64 256; do
      for t in 1 "$THREADS"; do
        for b in $builds; do
          KRO_THREADS=$t /usr/bin/time -f "${b%%=*} cs$cs t$t %e %U %S %M" -a -o scale.txt \
            "${b#*=}/unchunk" "scale$cs.kro2" scale.png >/dev/null
        done
      done
    done
  done
  python3 - "$THREADS" <<'PY'
import collections, statistics, sys
wall = collections.defaultdict(list); cpu = collections.defaultdict(list); rss = collections.defaultdict(int)
for line in open("scale.txt"):
    b, cs, t, e, u, s, m = line.split()
    k = (b, cs, t); wall[k].append(float(e)); cpu[k].append(float(u) + float(s)); rss[k] = max(rss[k], int(m))
for k in sorted(wall):
    print(f"{k[0]:5s} {k[1]:6s} {k[2]:4s} wall {statistics.median(wall[k]):6.3f} s  cpu {statistics.median(cpu[k]):6.3f} s  peak RSS {rss[k] / 1024:6.1f} MiB")
t = "t" + sys.argv[1]
for b in sorted({k[0] for k in wall}):
    for cs in ("cs64", "cs256"):
        one, many = wall.get((b, cs, "t1")), wall.get((b, cs, t))
        if one and many:
            print(f"{b:5s} {cs:6s} {t} over t1: x{statistics.median(one) / statistics.median(many):.2f}")
PY
  rm -f scale.png
  exit 0
fi

if [ "${PHOTO_RUN:-1}" != 0 ]; then
if [ ! -f "photo$SIDE.png" ]; then
  [ -f photo16384.png ] || "$BUILD_DIR/kro_make_image" photo 16384 16384 photo16384.png
  if [ "$SIDE" = 16384 ]; then :; else
    vips resize photo16384.png "tmp$SIDE.v" "$(python3 -c "print($SIDE / 16384)")"
    vips extract_area "tmp$SIDE.v" "photo$SIDE.png[compression=6]" 0 0 "$SIDE" "$SIDE"
    rm -f "tmp$SIDE.v"
  fi
fi
PHOTO=photo$SIDE.png
echo "== $PHOTO, $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f runs.txt
"$BUILD_DIR/enchunk" "$PHOTO" photo.kro2 64 2
for r in $(seq "$ROUNDS"); do
  time_rss enchunk "$BUILD_DIR/enchunk" "$PHOTO" photo.kro2 64 2
  time_rss vips-tiff vips copy "$PHOTO" "photo.tif[tile,compression=deflate,bigtiff]"
  time_rss unchunk "$BUILD_DIR/unchunk" photo.kro2 back.png
  time_rss vips-png vips copy photo.tif vips.png
done
KRO_THREADS=$THREADS time_rss "enchunk-$THREADS-threads" "$BUILD_DIR/enchunk" "$PHOTO" photo.kro2 64 2
KRO_THREADS=$THREADS time_rss "unchunk-$THREADS-threads" "$BUILD_DIR/unchunk" photo.kro2 back.png
"$BUILD_DIR/enchunk" back.png again.kro2 64 2
cmp photo.kro2 again.kro2 && echo "every pixel kept: PNG -> KRO2 -> PNG -> KRO2 gives the same KRO2 bytes"
report
rm -f photo.tif vips.png back.png again.kro2
fi

# A palette picture of the same side (a pattern of all 256 indexes, written
# row by row), through enchunk, recolor (onto the palette of a small
# kro_make_image picture) and unchunk: palette KRO2 and PNG stream too.
# PALETTE=0 skips it.
if [ "${PALETTE:-1}" != 0 ]; then
  if [ ! -f "palette$SIDE.png" ]; then
    python3 - "$SIDE" "palette$SIDE.png" <<'PY'
import struct, sys, zlib
side, path = int(sys.argv[1]), sys.argv[2]
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 3, 0, 0, 0)))
    f.write(chunk(b"PLTE", bytes(v for i in range(256) for v in (i, 255 - i, (i * 7) & 255))))
    z = zlib.compressobj(1)
    base = bytes(range(256)) * (side // 256 + 2)
    out = bytearray()
    for y in range(side):
        s = (y * 3) % 256
        out += z.compress(b"\x00" + base[s:s + side])
        if len(out) > (1 << 20):
            f.write(chunk(b"IDAT", bytes(out))); out.clear()
    out += z.flush()
    f.write(chunk(b"IDAT", bytes(out)) + chunk(b"IEND", b""))
PY
  fi
  "$BUILD_DIR/kro_make_image" palette 64 64 small-pal.kro2 128 2
  echo "== palette$SIDE.png, $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f runs.txt
  time_rss palette-enchunk "$BUILD_DIR/enchunk" "palette$SIDE.png" palette.kro2 128 2
  cp palette.kro2 recoloured.kro2
  time_rss palette-recolor "$BUILD_DIR/recolor" small-pal.kro2 recoloured.kro2
  time_rss palette-unchunk "$BUILD_DIR/unchunk" palette.kro2 palette-back.png
  "$BUILD_DIR/enchunk" palette-back.png palette-again.kro2 128 2
  cmp palette.kro2 palette-again.kro2 && echo "every index kept: PNG -> KRO2 -> PNG -> KRO2 gives the same KRO2 bytes"
  report
  rm -f palette-back.png palette-again.kro2 recoloured.kro2
fi

[ "$GIGA" = 0 ] && exit 0
# A flat picture with a few features (bench/make_flat.py).
[ -f "flat$GIGA.png" ] || python3 "$ROOT/bench/make_flat.py" "$GIGA" "flat$GIGA.png"
echo "== flat$GIGA.png ($(du -h "flat$GIGA.png" | cut -f1)), $(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f runs.txt
time_rss giga-enchunk "$BUILD_DIR/enchunk" "flat$GIGA.png" flat.kro2 256 2
time_rss giga-unchunk "$BUILD_DIR/unchunk" flat.kro2 flat-back.png
time_rss giga-cutout "$BUILD_DIR/cutout" flat.kro2 cut.png $((GIGA / 3)) $((GIGA / 3)) $((GIGA / 8)) $((GIGA / 8))
time_rss giga-enchunk-again "$BUILD_DIR/enchunk" flat-back.png flat-again.kro2 256 2
cmp flat.kro2 flat-again.kro2 && echo "every pixel kept through PNG -> KRO2 -> PNG -> KRO2"
report
ls -l "flat$GIGA.png" flat.kro2 flat-back.png cut.png
rm -f flat-back.png flat-again.kro2
