#!/usr/bin/env bash
# The main jobs on ready samples: a PNG made by the build becomes KRO2, a
# region is cut out of it, and the whole image goes back to PNG; a JPEG of
# the same picture gets text drawn on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
bin=build
out=demo-output
mkdir -p "$out"

"$bin/kro_make_image" smooth 640 480 "$out/sample.png"
"$bin/enchunk" "$out/sample.png" "$out/sample.kro2" 64 2
"$bin/cutout" "$out/sample.kro2" "$out/region.png" 100 80 256 192
"$bin/unchunk" "$out/sample.kro2" "$out/whole.png"

# annotate: the build's sample picture as a JPEG, with text drawn on it.
"$bin/kro_make_image" smooth 640 480 "$out/sample.jpg" 90
KROFONTPATH=/usr/share/fonts/truetype/dejavu "$bin/annotate" "$out/sample.jpg" "$out/annotated.jpg" <<'SCRIPT'
font DejaVuSans
size 30
color 20 30 60
move 30 70
text kro annotate
size 15
text TrueType text drawn onto a JPEG: kerning (AVAWAY),
text UTF-8 text (café, naïve, 1 € ≈ 1.05 $), alignment and alpha.
color 150 20 20
align center
move 320 300
size 22
text centred on the pen
color 0 0 0 80
align right
move 610 450
size 18
text translucent black, right-aligned
SCRIPT

echo "sample PNG made by the build: $out/sample.png"
echo "converted to KRO2:            $out/sample.kro2 (64-pixel chunks, compressed)"
echo "256x192 region at (100, 80):  $out/region.png"
echo "whole image back to PNG:      $out/whole.png"
echo "sample JPEG made by the build: $out/sample.jpg"
echo "with text drawn by annotate:   $out/annotated.jpg"
