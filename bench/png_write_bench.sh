#!/usr/bin/env bash
# The PNG writer against its peers: unchunk on seven pictures against
# ImageMagick and vips copy (time and size), against the writer before the
# literal coder (size), a 512x512 cutout from a 16384x16384 KRO2 file, and
# unchunk and enchunk over KRO_THREADS.
#
#   bench/png_write_bench.sh               # everything, ~8 min
#   RUNS=3 SKIP_BIG=1 bench/png_write_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build-pngbench), WORK (default
# /tmp/kro-pngw), RUNS (timed runs per command, default 5), BASE_REV (the
# revision whose unchunk gives the "before" sizes, default the last one that
# builds with the writer before the literal coder; empty to skip), SKIP_BIG=1 skips the
# 16384x16384 file (1.7 GiB while it is made, 300 MB on disk, removed after).
# Peers run single-threaded; the load average is printed with the figures,
# since other work on the machine shows in every time.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-pngbench}
WORK=${WORK:-/tmp/kro-pngw}
RUNS=${RUNS:-5}
BASE_REV=${BASE_REV-75c6863^}
MAGICK=/usr/bin/convert
VIPS=/usr/bin/vips
PY=/usr/bin/python3  # Debian's, with python3-pil
say() { printf '\n== %s\n' "$*" >&2; }
for t in "$MAGICK" "$VIPS" "$PY" /usr/bin/time; do
  [ -x "$t" ] || { echo "missing $t (bench/compare.sh installs the peers)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "missing hyperfine" >&2; exit 1; }

say "building (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j4 --target unchunk cutout enchunk kro_make_image >/dev/null
BIN=$BUILD_DIR
BASE=""
if [ -n "$BASE_REV" ]; then
  say "building unchunk of $BASE_REV for the before sizes"
  src=$WORK/base-src
  rm -rf "$src" && mkdir -p "$src"
  git -C "$ROOT" archive "$BASE_REV" | tar -x -C "$src"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$src/build" -j4 --target unchunk >/dev/null
  BASE=$src/build/unchunk
fi

mkdir -p "$WORK"
cd "$WORK"
say "inputs in $WORK"
[ -f a.png ] && [ -f c.png ] && [ -f d.png ] && [ -f f.png ] && [ -f g.png ] || "$PY" "$ROOT/bench/make_inputs.py" .
"$BIN/kro_make_image" photo 4096 4096 b.png
"$BIN/kro_make_image" palette 2048 2048 e.png
for x in a b c d e f g; do "$BIN/enchunk" "$x.png" "$x.kro2" 64 2; done

medians() { "$PY" -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$1"; }
size() { stat -c %s "$1"; }
r2() { "$PY" -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
ms() { "$PY" -c "import sys; print('%.0f' % (float(sys.argv[1]) * 1000))" "$1"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

out=png-write-results.txt
{
  echo "PNG writer, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "times: hyperfine medians of $RUNS runs, warm cache; peers MAGICK_THREAD_LIMIT=1, VIPS_CONCURRENCY=1"
  echo
  echo "| in | unchunk ms | IM ms | vips ms | vips/unchunk time | unchunk B | IM B | vips B | unchunk/IM size | before B | unchunk/before | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$out"
for x in a b c d e f g; do
  say "input $x"
  l=$(load)
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$x.json" \
    "$BIN/unchunk $x.kro2 $x-kro.png" \
    "env MAGICK_THREAD_LIMIT=1 $MAGICK $x.png $x-im.png" \
    "env VIPS_CONCURRENCY=1 $VIPS copy $x.png $x-vips.png" >&2
  read -r tk ti tv <<<"$(medians "$x.json" | tr '\n' ' ')"
  sb="-" rb="-"
  if [ -n "$BASE" ]; then
    "$BASE" "$x.kro2" "$x-before.png"
    sb=$(size "$x-before.png")
    rb=$(r2 "$(size "$x-kro.png")" "$sb")
    cmp -s <("$MAGICK" "$x-kro.png" rgba:-) <("$MAGICK" "$x-before.png" rgba:-) || echo "PIXELS DIFFER: $x" >&2
  fi
  echo "| $x | $(ms "$tk") | $(ms "$ti") | $(ms "$tv") | $(r2 "$tv" "$tk") | $(size "$x-kro.png") | $(size "$x-im.png") | $(size "$x-vips.png") | $(r2 "$(size "$x-kro.png")" "$(size "$x-im.png")") | $sb | $rb | $l |" >>"$out"
done

if [ -z "${SKIP_BIG:-}" ]; then
  say "cutout 512x512 from 16384x16384 (making the file takes ~15 s)"
  "$BIN/kro_make_image" photo 16384 16384 big.kro2 64 2
  "$BIN/kro_make_image" photo 4096 4096 b4k.kro2 64 2
  l=$(load)
  hyperfine -N --warmup 3 --runs $((RUNS * 4)) --export-json cut.json \
    "$BIN/cutout big.kro2 cut16k.png 1000 1500 512 512" \
    "$BIN/cutout b4k.kro2 cut4k.png 1000 1500 512 512" >&2
  read -r t16 t4 <<<"$(medians cut.json | tr '\n' ' ')"
  m16=$(/usr/bin/time -f %M "$BIN/cutout" big.kro2 cut16k.png 1000 1500 512 512 2>&1 >/dev/null | tail -n1)
  cmp -s cut16k.png cut4k.png && same=yes || same=NO
  {
    echo
    echo "cutout 512x512 at (1000, 1500): 16384² $(ms "$t16") ms, 4096² $(ms "$t4") ms (16384/4096 $(r2 "$t16" "$t4")), peak RSS $((m16 / 1024)) MiB, output $(size cut16k.png) B, same bytes: $same, load $l"
  } >>"$out"
  rm -f big.kro2
fi

say "threads"
{
  echo
  echo "| KRO_THREADS | unchunk a ms | speed-up | a.png B | enchunk a ms | speed-up | load |"
  echo "|---|---|---|---|---|---|---|"
} >>"$out"
t1u="" t1e=""
for n in 1 2 4 8 15; do
  l=$(load)
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "t$n.json" \
    "env KRO_THREADS=$n $BIN/unchunk a.kro2 a-t$n.png" \
    "env KRO_THREADS=$n $BIN/enchunk a.png a-t$n.kro2 64 2" >&2
  read -r tu te <<<"$(medians "t$n.json" | tr '\n' ' ')"
  [ -n "$t1u" ] || { t1u=$tu; t1e=$te; }
  cmp -s a-t$n.kro2 a-t1.kro2 || echo "KRO2 DIFFERS for $n threads" >&2
  echo "| $n | $(ms "$tu") | $(r2 "$t1u" "$tu") | $(size a-t$n.png) | $(ms "$te") | $(r2 "$t1e" "$te") | $l |" >>"$out"
done
cat "$out"
