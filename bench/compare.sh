#!/usr/bin/env bash
# Side-by-side comparison of the kro converters with ImageMagick and libvips
# on generated photo-like pictures: times, output sizes and peak memory,
# printed as ratios with the command behind each figure.
#
#   bench/compare.sh            # everything: peers, build, inputs, figures
#   RUNS=10 bench/compare.sh    # more timed runs per command (default 5)
#
# Environment: BUILD_DIR (default <repo>/build-bench), WORK (default
# /tmp/kro-bench, where all the big files go), RUNS, CUT_X, CUT_Y.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK=${WORK:-/tmp/kro-bench}
RUNS=${RUNS:-5}
# A 512x512 cut not aligned to chunk or tile borders, inside the 4096 picture
# too, so the two KRO2 files give the very same pixels.
CUT_X=${CUT_X:-1000}
CUT_Y=${CUT_Y:-1500}
# Named by full path: an earlier directory on PATH may hold something else
# called convert.
MAGICK=/usr/bin/convert
VIPS=/usr/bin/vips
TIME=/usr/bin/time

say() { printf '\n== %s\n' "$*" >&2; }

# ---- (a) peers --------------------------------------------------------------
need=()
[ -x "$MAGICK" ] || need+=(imagemagick)
[ -x "$VIPS" ] || need+=(libvips-tools)
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x "$TIME" ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  say "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
PY=$(command -v python3)

# ---- (b) build --------------------------------------------------------------
say "building (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j6 --target unchunk cutout enchunk plainout kro_make_image >/dev/null
BIN=$BUILD_DIR
MAKE=$BIN/kro_make_image

# ---- (c) inputs -------------------------------------------------------------
mkdir -p "$WORK"
cd "$WORK"
say "making inputs in $WORK"
# The small files are remade every run: they go through the kro encoders,
# which may have changed since the last one.
"$MAKE" photo 4096 4096 a.png
"$MAKE" photo 4096 4096 a.kro2 64 2
"$MAKE" photo 8 8 tiny.kro2 64 2
"$MAKE" photo 8 8 tiny.kro
"$MAKE" photo 16384 16384 big16k.kro2 64 2
# The TIFF depends only on the pixels, so it is kept while the generator's
# source is unchanged: vips takes ~45 s to write it.
stamp=$(cat "$ROOT/bench/sample_image.h" "$ROOT/bench/make_image.cpp" | md5sum | cut -c1-32)
if [ ! -f big16k.tif ] || [ "$(cat big16k.tif.stamp 2>/dev/null)" != "$stamp" ]; then
  say "making big16k.tif (vips, 256x256 deflate tiles)"
  # vips reads the plain KRO file as raw bytes: a 32-byte header, then
  # alpha, red, green, blue per pixel; band 0 (alpha) is dropped.
  "$MAKE" photo 16384 16384 big16k.kro
  "$VIPS" rawload big16k.kro big16k-argb.v 16384 16384 4 --offset 32
  "$VIPS" extract_band big16k-argb.v big16k-rgb.v 1 --n 3
  "$VIPS" tiffsave big16k-rgb.v big16k.tif --tile --tile-width 256 --tile-height 256 --compression deflate
  rm -f big16k.kro big16k-argb.v big16k-rgb.v
  echo "$stamp" >big16k.tif.stamp
fi

# ---- (d) figures ------------------------------------------------------------
# median seconds of each command of a hyperfine JSON export, one per line
medians() { "$PY" -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$1"; }
# peak resident set in KiB, the largest of three runs
peak() {
  local best=0 m
  for _ in 1 2 3; do
    m=$(env "$@" 2>&1 >/dev/null | tail -n 1)
    [ "$m" -gt "$best" ] && best=$m
  done
  echo "$best"
}
ratio() { "$PY" -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
ms() { "$PY" -c "import sys; print('%.1f' % (float(sys.argv[1]) * 1000))" "$1"; }
mib() { "$PY" -c "import sys; print('%.1f' % (float(sys.argv[1]) / 1024))" "$1"; }
verdict() { "$PY" -c "import sys; print('pass' if eval(sys.argv[1]) else 'FAIL')" "$1"; }
size() { stat -c %s "$1"; }

UNCHUNK="$BIN/unchunk a.kro2 out-kro.png"
CONVERT="MAGICK_THREAD_LIMIT=1 $MAGICK a.png out-im.png"
VCOPY="VIPS_CONCURRENCY=1 $VIPS copy a.png out-vips.png"
ENCHUNK="$BIN/enchunk a.png out.kro2 64 2"
CUT16="$BIN/cutout big16k.kro2 cut16k.png $CUT_X $CUT_Y 512 512"
CUT4="$BIN/cutout a.kro2 cut4k.png $CUT_X $CUT_Y 512 512"
VCROP="VIPS_CONCURRENCY=1 $VIPS crop big16k.tif cut-vips.png $CUT_X $CUT_Y 512 512"
TINY2="$BIN/unchunk tiny.kro2 tiny-a.png"
TINY1="$BIN/plainout tiny.kro tiny-b.png"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
say "whole picture to PNG: unchunk, ImageMagick, vips; enchunk"
hyperfine --warmup 1 --runs "$RUNS" --export-json whole.json \
  "$UNCHUNK" "$CONVERT" "$VCOPY" "$ENCHUNK" >&2
read -r t_unchunk t_convert t_vcopy t_enchunk <<<"$(medians whole.json | tr '\n' ' ')"
s_kro=$(size out-kro.png) s_im=$(size out-im.png) s_vips=$(size out-vips.png)

say "512x512 cut: cutout on 16384 and 4096 KRO2, vips crop on tiled TIFF"
hyperfine --warmup 3 --runs $((RUNS * 4)) --export-json cut.json "$CUT16" "$CUT4" "$VCROP" >&2
read -r t_cut16 t_cut4 t_vcrop <<<"$(medians cut.json | tr '\n' ' ')"
m_cut16=$(peak "$TIME" -f %M $CUT16)
m_cut4=$(peak "$TIME" -f %M $CUT4)
m_vcrop=$(peak VIPS_CONCURRENCY=1 "$TIME" -f %M $VIPS crop big16k.tif cut-vips.png $CUT_X $CUT_Y 512 512)
cmp -s cut16k.png cut4k.png && same_cut=yes || same_cut=NO
diff_px=$(/usr/bin/compare -metric AE cut16k.png cut-vips.png null: 2>&1 || true)

say "start-up and exit: 8x8 picture vs true"
hyperfine -N --warmup 20 --runs 300 --export-json tiny.json "$TINY2" "$TINY1" "true" >&2
read -r t_tiny2 t_tiny1 t_true <<<"$(medians tiny.json | tr '\n' ' ')"

m_unchunk=$(peak "$TIME" -f %M $UNCHUNK)
m_convert=$(peak MAGICK_THREAD_LIMIT=1 "$TIME" -f %M $MAGICK a.png out-im.png)
m_vcopy=$(peak VIPS_CONCURRENCY=1 "$TIME" -f %M $VIPS copy a.png out-vips.png)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- table ------------------------------------------------------------------
{
  echo "kro peer comparison, $(date -u +%Y-%m-%d), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "inputs: photo-like 4096x4096 (a.png, a.kro2 cs 64 fmt 2) and 16384x16384 (big16k.kro2 cs 64 fmt 2, big16k.tif 256x256 deflate tiles) in $WORK"
  echo "times are hyperfine medians of $RUNS runs (cuts: $((RUNS * 4)), start-up: 300), warm page cache; peak RSS is the largest of 3 runs"
  echo "kro tools single-threaded (KRO_THREADS ${KRO_THREADS:-unset}), peers MAGICK_THREAD_LIMIT=1, VIPS_CONCURRENCY=1; load average $load_before before, $load_after after"
  echo "versions: $($MAGICK -version | head -n1 | cut -d' ' -f2-3), vips $($VIPS --version | cut -d' ' -f1 | sed 's/vips-//'), $(hyperfine --version), libdeflate $(dpkg-query -W -f '${Version}' libdeflate0 2>/dev/null || echo '?'), kro $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo
  printf '| %-44s | %-16s | %-10s | %-4s |\n' "figure" "value" "goal" "ok"
  printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..18})" "$(printf -- '-%.0s' {1..12})" "------"
  row() { printf '| %-44s | %-16s | %-10s | %-4s |\n' "$1" "$2" "$3" "$4"; }
  r=$(ratio "$s_kro" "$s_im"); row "PNG size: unchunk / ImageMagick" "${r}x" "<= 1.10" "$(verdict "$r <= 1.10")"
  r=$(ratio "$s_kro" "$s_vips"); row "PNG size: unchunk / vips copy" "${r}x" "-" "-"
  r=$(ratio "$t_convert" "$t_unchunk"); row "time: ImageMagick / unchunk" "${r}x" ">= 3" "$(verdict "$r >= 3")"
  r=$(ratio "$t_vcopy" "$t_unchunk"); row "time: vips copy / unchunk" "${r}x" "> 1 (aim)" "$(verdict "$r > 1")"
  r=$(ratio "$t_enchunk" "$t_unchunk"); row "time: enchunk / unchunk" "${r}x" "-" "-"
  r=$(ratio "$t_cut16" "$t_cut4"); row "time: cutout 16384 / cutout 4096" "${r}x" "<= 1.5" "$(verdict "$r <= 1.5")"
  row "peak RSS: cutout 16384" "$(mib "$m_cut16") MiB" "< 32 MiB" "$(verdict "$m_cut16 < 32768")"
  r=$(ratio "$t_vcrop" "$t_cut16"); row "time: vips crop / cutout 16384" "${r}x" "> 1" "$(verdict "$r > 1")"
  r=$(ratio "$m_vcrop" "$m_cut16"); row "peak RSS: vips crop / cutout 16384" "${r}x" "> 1" "$(verdict "$r > 1")"
  d=$("$PY" -c "print('%.2f' % (($t_tiny2 - $t_true) * 1000))"); row "start-up: unchunk 8x8 - true" "${d} ms" "<= 5 ms" "$(verdict "$d <= 5")"
  d=$("$PY" -c "print('%.2f' % (($t_tiny1 - $t_true) * 1000))"); row "start-up: plainout 8x8 - true" "${d} ms" "<= 5 ms" "$(verdict "$d <= 5")"
  echo
  echo "raw figures (median time, output bytes, peak RSS), run in $WORK:"
  printf '  %9s ms %10s B %8s MiB  %s\n' "$(ms "$t_unchunk")" "$s_kro" "$(mib "$m_unchunk")" "$UNCHUNK"
  printf '  %9s ms %10s B %8s MiB  %s\n' "$(ms "$t_convert")" "$s_im" "$(mib "$m_convert")" "$CONVERT"
  printf '  %9s ms %10s B %8s MiB  %s\n' "$(ms "$t_vcopy")" "$s_vips" "$(mib "$m_vcopy")" "$VCOPY"
  printf '  %9s ms %10s B %8s      %s\n' "$(ms "$t_enchunk")" "$(size out.kro2)" "" "$ENCHUNK"
  printf '  %9s ms %10s B %8s MiB  %s\n' "$(ms "$t_cut16")" "$(size cut16k.png)" "$(mib "$m_cut16")" "$CUT16"
  printf '  %9s ms %10s B %8s MiB  %s\n' "$(ms "$t_cut4")" "$(size cut4k.png)" "$(mib "$m_cut4")" "$CUT4"
  printf '  %9s ms %10s B %8s MiB  %s\n' "$(ms "$t_vcrop")" "$(size cut-vips.png)" "$(mib "$m_vcrop")" "$VCROP"
  printf '  %9s ms %10s   %8s      %s\n' "$(ms "$t_tiny2")" "" "" "$TINY2"
  printf '  %9s ms %10s   %8s      %s\n' "$(ms "$t_tiny1")" "" "" "$TINY1"
  printf '  %9s ms %10s   %8s      %s\n' "$(ms "$t_true")" "" "" "true"
  echo "inputs: a.png $(size a.png) B, a.kro2 $(size a.kro2) B, big16k.kro2 $(size big16k.kro2) B, big16k.tif $(size big16k.tif) B"
  echo "checks: cut of 16384 file == cut of 4096 file: $same_cut; pixels differing from vips crop: $diff_px"
} | tee compare-results.txt
