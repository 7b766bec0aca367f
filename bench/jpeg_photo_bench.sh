#!/usr/bin/env bash
# A legitimate 16384x16384 photo JPEG (baseline 4:2:0 and progressive, made
# with vips from a photo) through annotate with an empty script, in two
# builds side by side: wall time (ROUNDS alternations, best of each), peak
# resident size, and whether the two outputs are the same bytes.
#
# Usage: bench/jpeg_photo_bench.sh BUILD_A BUILD_B [ROUNDS]   (default 3)
# Needs libvips-tools; the photo is mate-backgrounds' Elephants_5640x3172.jpg
# when installed, else tests/data/jpeg/testorig.jpg, scaled up.
set -euo pipefail
cd "$(dirname "$0")/.."
a=$1 b=$2 rounds=${3:-3}
work=$(mktemp -d /tmp/kro-jpeg-photo.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
[ -f "$src" ] || src=tests/data/jpeg/testorig.jpg
w=$(vipsheader -f width "$src") h=$(vipsheader -f height "$src")
hs=$(python3 -c "print(16384 / $w)") vs=$(python3 -c "print(16384 / $h)")
vips resize "$src" "$work/big.v" "$hs" --vscale "$vs"
vips crop "$work/big.v" "$work/crop.v" 0 0 16384 16384
vips jpegsave "$work/crop.v" "$work/photo.jpg" --Q 90 --strip
vips jpegsave "$work/crop.v" "$work/photo_progressive.jpg" --Q 90 --strip --interlace
rm -f "$work"/*.v
ls -l "$work"/photo*.jpg | awk '{print $5, $9}'
printf '%-24s %-8s %9s %10s\n' input build seconds 'peak KiB'
for input in photo photo_progressive; do
  declare -A best=() peak=()
  for _ in $(seq "$rounds"); do
    for build in "$a" "$b"; do
      /usr/bin/time -f '%e %M' -o "$work/time" "$build/annotate" "$work/$input.jpg" "$work/out_$(basename "$build").jpg" </dev/null
      read -r secs kib <"$work/time"
      if [ -z "${best[$build]:-}" ] || awk "BEGIN{exit !($secs < ${best[$build]})}"; then best[$build]=$secs; fi
      peak[$build]=$kib
    done
  done
  for build in "$a" "$b"; do printf '%-24s %-8s %9s %10s\n' "$input" "$(basename "$build")" "${best[$build]}" "${peak[$build]}"; done
  cmp -s "$work/out_$(basename "$a").jpg" "$work/out_$(basename "$b").jpg" && echo "$input: outputs identical" ||
    echo "$input: outputs DIFFER"
  unset best peak
done
