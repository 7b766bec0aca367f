#!/bin/sh
# imagemeta side by side with a plain decode, ImageMagick, libvips and
# optipng, all single-threaded, in one run: "-d" and "-a" on 4096x4096
# pictures, and the "-i y" rewrite of a 2048x2048 palette, a 4096x4096 RGB
# picture and a 2048x2048 16-bit RGBA one with partial alpha (written back
# from the file's own samples), with the sizes each writes. Prints the best
# of RUNS wall-clock times; the rewrites run in turn, round by round.
#
#   bench/imagemeta_bench.sh              # ~3-5 min
#   RUNS=5 BUILD=build-x bench/imagemeta_bench.sh
#   OPTLEVEL=1 bench/imagemeta_bench.sh  # optipng at its quickest
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kro-imagemeta-bench}
RUNS=${RUNS:-3}
# optipng's own default level; 1 is its quickest that still recompresses.
OPTLEVEL=${OPTLEVEL:-2}
export KRO_THREADS=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1

for tool in convert vips optipng cc; do
  command -v $tool >/dev/null || { echo "imagemeta_bench: $tool is missing" >&2; exit 1; }
done
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target imagemeta kro_make_image kro >/dev/null
META=$BUILD/imagemeta
mkdir -p "$WORK"
cd "$WORK"

# A plain decode: kroImageCreateFromPng and nothing else.
cat > decode.cpp <<'EOF'
#include <cstdio>
#include "kro.h"
int main(int argc, char **argv) {
  FILE *f = fopen(argv[argc - 1], "rb");
  kroImagePtr im = f ? kroImageCreateFromPng(f) : nullptr;
  if (f) fclose(f);
  if (!im) return 1;
  kroImageDestroy(im);
  return 0;
}
EOF
c++ -O2 -I"$ROOT/kro" decode.cpp "$BUILD/libkro.a" -lpng16 -ldeflate -lz -lzstd -lpthread -o decode

[ -f photo.png ] || "$BUILD/kro_make_image" photo 4096 4096 photo.png
[ -f pal.png ] || "$BUILD/kro_make_image" palette 2048 2048 pal.png
# Every pixel translucent, for "-a" (ImageMagick makes it once, ~30 s).
[ -f rgba.png ] || convert photo.png -alpha set -channel A -evaluate set 60% +channel PNG32:rgba.png
# 16 bits a sample, alpha from 0 to 65535 across the picture.
[ -f rgba16.png ] || convert photo.png -resize 50% -depth 16 \( +clone -colorspace gray \) \
  -compose copy-opacity -composite PNG64:rgba16.png

# best "command ...": the least wall-clock seconds of RUNS runs.
best() {
  b=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    t=$(( (t1 - t0) / 1000000 ))
    if [ -z "$b" ] || [ $t -lt $b ]; then b=$t; fi
    i=$((i + 1))
  done
  echo $b
}
secs() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-44s %9s s  %8s\n' "$1" "$(secs "$2")" "$3"; }

echo "imagemeta benchmark, best of $RUNS, single-threaded ($(nproc) CPUs online)"
echo
echo "Reports on photo.png (4096x4096 RGB, $(stat -c %s photo.png) bytes)"
dec=$(best ./decode photo.png)
d=$(best "$META" -d photo.png)
im=$(best convert photo.png -format '%w %h %k' info:)
row "plain decode (kroImageCreateFromPng)" "$dec" "1.00"
row "imagemeta -d" "$d" "$(ratio "$d" "$dec")"
row "convert -format '%w %h %k' info:" "$im" "$(ratio "$im" "$dec")"
echo
echo "Alpha report on rgba.png (4096x4096, every pixel translucent)"
deca=$(best ./decode rgba.png)
a=$(best sh -c "\"$META\" -a rgba.png > /dev/null")
row "plain decode" "$deca" "1.00"
row "imagemeta -a > /dev/null (16.8M lines)" "$a" "$(ratio "$a" "$deca")"

# bestOf4 a b c d: the least of RUNS rounds for each of four commands, the
# four taking turns in every round, so that the load of the machine falls on
# all alike. Prints the four times.
bestOf4() {
  b1="" b2="" b3="" b4=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    for k in 1 2 3 4; do
      eval "cmd=\$$k"
      t0=$(date +%s%N)
      sh -c "$cmd" >/dev/null 2>&1
      t1=$(date +%s%N)
      t=$(( (t1 - t0) / 1000000 ))
      eval "cur=\$b$k"
      if [ -z "$cur" ] || [ $t -lt "$cur" ]; then eval "b$k=$t"; fi
    done
    i=$((i + 1))
  done
  echo "$b1 $b2 $b3 $b4"
}

rewrite() {  # name input
  echo
  echo "Interlace rewrite of $2 ($(stat -c %s "$2") bytes)"
  # shellcheck disable=SC2046
  set -- "$1" "$2" $(bestOf4 "cp $2 meta-$2 && \"$META\" -i y meta-$2" \
    "convert $2 -interlace PNG im-$2" "vips copy $2 vips-$2[interlace]" \
    "rm -f opt-$2 && optipng -quiet -i1 -o$OPTLEVEL -out opt-$2 $2")
  row "imagemeta -i y" "$3" "1.00"
  row "convert -interlace PNG" "$4" "$(ratio "$4" "$3")"
  row "vips copy [interlace]" "$5" "$(ratio "$5" "$3")"
  row "optipng -i1 -o$OPTLEVEL" "$6" "$(ratio "$6" "$3")"
  printf 'sizes: imagemeta %s, ImageMagick %s, vips %s, optipng %s bytes (imagemeta / ImageMagick %s)\n' \
    "$(stat -c %s "meta-$2")" "$(stat -c %s "im-$2")" "$(stat -c %s "vips-$2")" "$(stat -c %s "opt-$2")" \
    "$(ratio "$(stat -c %s "meta-$2")" "$(stat -c %s "im-$2")")"
}
rewrite palette pal.png
rewrite rgb photo.png
rewrite rgba16 rgba16.png
echo
echo "(the imagemeta time includes copying the input; ratios are other / imagemeta)"
