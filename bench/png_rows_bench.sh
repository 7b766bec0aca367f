#!/usr/bin/env bash
# The PNG row reader with inflate and unfilter overlapped, side by side in
# one run: on two 17000x17000 pictures, a structured one stored unfiltered
# at zlib level 1 and a photo with Paeth filters,
#   1. png_decode_bench: ISA-L's inflate plus the unfiltering of every row
#      on one thread (`unfilter`, the aim's yardstick), the reader on one
#      thread (`rows1`) and the reader at KRO_THREADS=$THREADS (`rows`);
#   2. enchunk of each picture by the build before (BASE_DIR, when set) and
#      this one, at KRO_THREADS=1 and $ENCHUNK_THREADS, against
#      `vips copy in.png out.tif[tile,compression=deflate,bigtiff]`,
#      interleaved, with peak RSS; both builds' KRO2 files compared.
#
#   BASE_DIR=/tmp/base/build bench/png_rows_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build-bench, configured with
# -DKRO_BUILD_BENCHMARKS=ON: png_decode_bench, enchunk, kro_make_image),
# BASE_DIR (a build of the code before, for enchunk only), WORK (default
# /tmp/kro-rows, kept between runs: the photo takes a few minutes to make),
# ROUNDS (default 3 for the reader, ENCHUNK_ROUNDS 2 for enchunk), THREADS
# (the reader's KRO_THREADS, default 4), ENCHUNK_THREADS (default 15).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kro-rows}
ROUNDS=${ROUNDS:-3}
ENCHUNK_ROUNDS=${ENCHUNK_ROUNDS:-2}
THREADS=${THREADS:-4}
ENCHUNK_THREADS=${ENCHUNK_THREADS:-15}
SIDE=17000
for tool in bench/png_decode_bench enchunk kro_make_image; do
  [ -x "$BUILD_DIR/$tool" ] || { echo "missing $BUILD_DIR/$tool (build with -DKRO_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
done
command -v vips >/dev/null || { echo "missing vips (libvips-tools)" >&2; exit 1; }
mkdir -p "$WORK"
cd "$WORK"

# Structured: flat blocks of colour with soft steps, a grid every 100
# pixels, bands that shift row by row; RGB, filter 0 on every row, zlib
# level 1 (867 MB of rows in 69 MB).
if [ ! -f "structured$SIDE.png" ]; then
  python3 - "$SIDE" "structured$SIDE.png" <<'PY'
import random, struct, sys, zlib
side, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(17)
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
def band():
    px = bytearray()
    while len(px) < 3 * (side + 600):
        w = rng.randrange(20, 300)
        c = [rng.randrange(256) for _ in range(3)]
        for x in range(w):
            s = (x // 8) % 4
            px += bytes(((c[0] + s) & 255, (c[1] + s) & 255, (c[2] + 2 * s) & 255))
    for x in range(0, side + 600, 100):
        px[3 * x:3 * x + 3] = b"\x10\x10\x10"
    return bytes(px)
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
    z = zlib.compressobj(1)
    out = bytearray()
    line = b"\x00" + b"\x10\x10\x10" * side
    for y in range(side):
        if y % 200 == 0:
            base = band()
        s = 3 * ((y * 3) % 600)
        out += z.compress(line if y % 100 == 99 else b"\x00" + base[s:s + 3 * side])
        if len(out) > (1 << 20):
            f.write(chunk(b"IDAT", bytes(out)))
            out.clear()
    out += z.flush()
    f.write(chunk(b"IDAT", bytes(out)) + chunk(b"IEND", b""))
PY
fi
# The photo: kro_make_image's 16384^2 photo resized by vips, Paeth on every
# row, zlib level 6 (316 MB).
if [ ! -f "photo$SIDE.png" ]; then
  [ -f photo16384.png ] || "$BUILD_DIR/kro_make_image" photo 16384 16384 photo16384.png
  vips resize photo16384.png "tmp$SIDE.v" "$(python3 -c "print($SIDE / 16384)")"
  vips extract_area "tmp$SIDE.v" "photo$SIDE.png[compression=6,filter=paeth]" 0 0 "$SIDE" "$SIDE"
  rm -f "tmp$SIDE.v"
fi

load() { echo "$(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"; }
for pic in structured photo; do
  echo "== reader, $pic$SIDE.png, $(load)"
  KRO_THREADS=$THREADS "$BUILD_DIR/bench/png_decode_bench" "$pic$SIDE.png" "$ROUNDS" unfilter rows1 rows
done

[ -n "${BASE_DIR:-}" ] && [ ! -x "$BASE_DIR/enchunk" ] && { echo "missing $BASE_DIR/enchunk" >&2; exit 1; }
rm -f enchunk.txt
for pic in structured photo; do
  echo "== enchunk, $pic$SIDE.png, $(load)"
  for r in $(seq "$ENCHUNK_ROUNDS"); do
    for t in 1 "$ENCHUNK_THREADS"; do
      for b in ${BASE_DIR:+base=$BASE_DIR} "new=$BUILD_DIR"; do
        KRO_THREADS=$t /usr/bin/time -f "$pic ${b%%=*}-t$t %e %M" -a -o enchunk.txt \
          "${b#*=}/enchunk" "$pic$SIDE.png" "$pic-${b%%=*}.kro2" 64 2 >/dev/null
      done
    done
    /usr/bin/time -f "$pic vips %e %M" -a -o enchunk.txt \
      vips copy "$pic$SIDE.png" "$pic.tif[tile,compression=deflate,bigtiff]" >/dev/null
  done
  [ -n "${BASE_DIR:-}" ] && cmp "$pic-base.kro2" "$pic-new.kro2" && echo "same KRO2 bytes from both builds"
  rm -f "$pic.tif"
done
python3 - <<'PY'
import collections, statistics
t = collections.defaultdict(list); m = collections.defaultdict(int)
for line in open("enchunk.txt"):
    pic, k, s, kb = line.split()
    t[pic, k].append(float(s)); m[pic, k] = max(m[pic, k], int(kb))
for (pic, k) in t:
    med = statistics.median(t[pic, k])
    print(f"{pic:10s} {k:12s} median {med:7.2f} s  peak RSS {m[pic, k] / 1024:7.1f} MiB"
          f"  x{med / statistics.median(t[pic, 'vips']):.2f} of vips  ({len(t[pic, k])} runs)")
PY
