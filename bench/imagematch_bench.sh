#!/usr/bin/env bash
# imagematch against gifsicle's gifdiff and ImageMagick's compare -metric AE
# on two pairs of 2048x2048 GIFs (identical, and differing in a few
# pixels), single-threaded, side by side in one run: wall time (median of
# RUNS, the commands taking turns) and peak RSS (/usr/bin/time -v, the
# largest of the runs), with the ratios.
#
#   bench/imagematch_bench.sh             # build, make inputs, measure
#   RUNS=21 bench/imagematch_bench.sh
#
# Environment: BUILD_DIR (default <repo>/build-bench), WORK (default
# /tmp/kro-imagematch-bench, where the inputs go), RUNS (default 11).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kro-imagematch-bench}
RUNS=${RUNS:-11}
TIME=/usr/bin/time
GIFDIFF=/usr/bin/gifdiff
COMPARE=/usr/bin/compare
for t in "$TIME" "$GIFDIFF" "$COMPARE"; do
  [ -x "$t" ] || { echo "imagematch_bench: $t is missing (time, gifsicle, imagemagick)" >&2; exit 1; }
done
say() { printf '\n== %s\n' "$*" >&2; }

say "building imagematch (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j4 --target imagematch >/dev/null
MATCH=$BUILD_DIR/imagematch

# ---- inputs -----------------------------------------------------------------
# A small giflib program writes them: a photo-like 256-colour picture (smooth
# bands, shapes and 3 bits of per-pixel noise, so LZW strings stay short as
# in a dithered photo), the same again, and a copy with 5 pixels changed,
# the last one near the end.
mkdir -p "$WORK"
cd "$WORK"
cat >make_gifs.c <<'EOF'
#include <gif_lib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t h32(uint32_t x) {
  x ^= x >> 16; x *= 0x7feb352dU; x ^= x >> 15; x *= 0x846ca68bU; x ^= x >> 16;
  return x;
}

static int put(GifFileType *g, const GifByteType *b, int n) { return (int)fwrite(b, 1, (size_t)n, g->UserData); }

static void write_gif(const char *path, const unsigned char *px, int w, int h) {
  GifColorType pal[256];
  for (int i = 0; i < 256; i++) {
    pal[i].Red = (GifByteType)i;
    pal[i].Green = (GifByteType)((i * 7) & 255);
    pal[i].Blue = (GifByteType)(255 - i);
  }
  FILE *f = fopen(path, "wb");
  int err = 0;
  GifFileType *g = EGifOpen(f, put, &err);
  ColorMapObject *map = GifMakeMapObject(256, pal);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, w, h, false, NULL);
  for (int y = 0; y < h; y++) EGifPutLine(g, (GifPixelType *)px + (size_t)y * w, w);
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  fclose(f);
}

int main(void) {
  const int w = 2048, h = 2048;
  unsigned char *px = malloc((size_t)w * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int v = (x / 3 + y / 5 + ((x * y) >> 14)) & 0xF8;
      if ((x - 1024) * (x - 1024) + (y - 900) * (y - 900) < 400 * 400) v = (v + 64) & 0xF8;
      if (x > 200 && x < 700 && y > 1300 && y < 1900) v = 0x40 + ((x ^ y) & 0x38);
      px[(size_t)y * w + x] = (unsigned char)(v | (h32((uint32_t)(y * w + x)) & 7));
    }
  write_gif("a.gif", px, w, h);
  write_gif("a2.gif", px, w, h);
  static const int pts[5][2] = {{10, 10}, {1500, 300}, {700, 1024}, {1999, 1777}, {2040, 2044}};
  for (int i = 0; i < 5; i++) px[(size_t)pts[i][1] * w + pts[i][0]] ^= 0x80;
  write_gif("b.gif", px, w, h);
  free(px);
  return 0;
}
EOF
cc -O2 -o make_gifs make_gifs.c -lgif
./make_gifs

# ---- measurements -------------------------------------------------------------
# Each command runs RUNS times, the commands taking turns; wall time from
# the shell's clock around /usr/bin/time -v, peak RSS from its report.
CPUS=$(nproc)  # before OMP_NUM_THREADS, which nproc honours
export OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1
declare -A CMD=(
  [im_same]="$MATCH a.gif a2.gif"
  [im_diff]="$MATCH a.gif b.gif"
  [gd_same]="$GIFDIFF a.gif a2.gif"
  [gd_diff]="$GIFDIFF a.gif b.gif"
  [ae_same]="$COMPARE -limit thread 1 -metric AE a.gif a2.gif null:"
  [ae_diff]="$COMPARE -limit thread 1 -metric AE a.gif b.gif null:"
)
KEYS=(im_same gd_same ae_same im_diff gd_diff ae_diff)
declare -A TIMES RSS
for k in "${KEYS[@]}"; do TIMES[$k]=""; RSS[$k]=0; done

say "checking what each prints"
for k in "${KEYS[@]}"; do
  printf '  %-8s %s -> ' "$k" "${CMD[$k]}" >&2
  { ${CMD[$k]} 2>&1 || true; } | tr '\n' ' ' | cut -c1-120 >&2
  echo >&2
done

say "measuring, $RUNS turns"
for ((r = 0; r < RUNS; r++)); do
  for k in "${KEYS[@]}"; do
    t0=$EPOCHREALTIME
    "$TIME" -v -o time.txt ${CMD[$k]} >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    TIMES[$k]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }') "
    m=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' time.txt)
    [ "$m" -gt "${RSS[$k]}" ] && RSS[$k]=$m
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
declare -A MED
for k in "${KEYS[@]}"; do MED[$k]=$(echo "${TIMES[$k]}" | median); done
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ok() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? "pass" : "FAIL" }'; }

{
  echo "imagematch vs gifdiff vs compare -metric AE, $(date -u +%Y-%m-%d), $CPUS CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "inputs in $WORK: a.gif, a2.gif (identical, $(stat -c %s a.gif) B each), b.gif (5 pixels differ), 2048x2048, 256 colours"
  echo "median wall time of $RUNS turns, peak RSS the largest; single-threaded (MAGICK_THREAD_LIMIT=1, -limit thread 1)"
  echo
  printf '| %-9s | %-10s | %10s | %9s | %-24s | %-4s |\n' pair tool "time ms" "RSS MiB" "ratio to imagematch t / m" ok
  printf '|%s|%s|%s|%s|%s|%s|\n' ----------- ------------ ------------ ----------- -------------------------- ------
  for pair in same diff; do
    for tool in im gd ae; do
      k=${tool}_$pair
      case $tool in im) name=imagematch ;; gd) name=gifdiff ;; ae) name="compare AE" ;; esac
      if [ "$tool" = im ]; then
        rt="-" verdict="-"
      else
        rt="$(ratio "${MED[$k]}" "${MED[im_$pair]}")x / $(ratio "${RSS[$k]}" "${RSS[im_$pair]}")x"
        verdict=$(ok "${MED[im_$pair]}" "${MED[$k]}")
      fi
      printf '| %-9s | %-10s | %10s | %9s | %-24s | %-4s |\n' "$pair" "$name" "$(ms "${MED[$k]}")" \
        "$(mib "${RSS[$k]}")" "$rt" "$verdict"
    done
  done
  echo
  echo "two decoded 2048x2048 palette images: 8.0 MiB"
  for k in "${KEYS[@]}"; do printf '  %-8s %s\n' "$k" "${CMD[$k]}"; done
} | tee imagematch_bench.txt
