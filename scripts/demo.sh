#!/usr/bin/env bash
# The main job on a ready sample: a PNG made by the build becomes KRO2, a
# region is cut out of it, and the whole image goes back to PNG.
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

echo "sample PNG made by the build: $out/sample.png"
echo "converted to KRO2:            $out/sample.kro2 (64-pixel chunks, compressed)"
echo "256x192 region at (100, 80):  $out/region.png"
echo "whole image back to PNG:      $out/whole.png"
