#!/usr/bin/env bash
# Time and peak memory of each tool on each bomb of tests/data/bombs (and on
# a few larger ones made here), in a build without sanitizers: the best of
# three runs' wall time and the largest peak resident size (GNU time's %M).
# The goal is under 1 s and under 100 MiB for every bomb that is refused.
#
# Usage: bench/bombs_bench.sh [BUILD_DIR [PATTERN]]   (default build; only
# the rows whose name matches the extended regular expression PATTERN, e.g.
# '^text_' for the text rows against a build that has only annotate)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
only=${2:-}
bombs=tests/data/bombs
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
work=$(mktemp -d /tmp/kro-bombs.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A JPEG annotate accepts, for the rows whose bomb is the script or font.
cp tests/data/jpeg/testorig.jpg "$work/small.jpg"

# Larger PNG stream bombs than the repository keeps: 1x1 images whose IDAT
# inflates to 256 MiB and 1 GiB.
python3 - "$work" <<'EOF'
import struct, sys, zlib
def chunk(k, b): return struct.pack(">I", len(b)) + k + b + struct.pack(">I", zlib.crc32(k + b))
for mib in (256, 1024):
    z = zlib.compressobj(9)
    data = b"".join(z.compress(b"\0" * (1 << 20)) for _ in range(mib)) + z.flush()
    with open(f"{sys.argv[1]}/inflate_{mib}m.png", "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", data) + chunk(b"IEND", b""))
EOF

# The largest GIF screen decoded whatever its first frame covers: 4096x4096
# round a 1x1 frame (16 MiB per image).
python3 - "$work" <<'EOF'
import struct, sys
with open(f"{sys.argv[1]}/gif_screen_4096.gif", "wb") as f:
    f.write(b"GIF89a" + struct.pack("<HH", 4096, 4096) + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff" +
            b"," + struct.pack("<HHHH", 0, 0, 1, 1) + b"\x00\x02\x02\x44\x01\x00;")
EOF

printf 'font %s/font_huge_tables.ttf\ntext x\n' "$bombs" >"$work/font_tables.txt"
printf 'font %s\nsize 100000\ntext W\n' "$font" >"$work/size_100000.txt"
printf 'font %s\nsize 1000\nmove -50000 900\ntext %s\n' "$font" "$(printf 'W%.0s' $(seq 1000))" \
  >"$work/size_1000.txt"
: >"$work/empty.txt"

# The text rows' picture: 64x48, so what costs is the text, not the image.
if command -v cjpeg >/dev/null; then
  python3 -c 'import sys; sys.stdout.buffer.write(b"P6 64 48 255\n" + bytes((x * 4, y * 5, 128)[c] for y in range(48) for x in range(64) for c in range(3)))' |
    cjpeg -quality 90 >"$work/tiny.jpg"
else
  cp tests/data/jpeg/testorig.jpg "$work/tiny.jpg"
fi
# About 1 KB and 10 KB of script: lines of U+0338 (a zero-advance combining
# mark) at 1000 points, and lines of the crafted font's 15,625 x 980 pixel
# bar that advances 21 pixels, so some 700 bars of a line cover the picture;
# each line moved back onto it; the last row with the overlapping-contours
# flag set, which makes FreeType supersample, at 400 points (6250 x 392), as
# at 1000 points FreeType's supersampling declines and nothing is drawn.
python3 - "$work" "$font" "$bombs/font_huge_glyph.ttf" "$bombs/font_huge_glyph_overlap.ttf" <<'PY'
import sys
work, font, huge, overlap = sys.argv[1:]
for lines, tag in ((1, "1k"), (10, "10k")):
    with open(f"{work}/marks_{tag}.txt", "w", encoding="utf-8") as f:
        f.write(f"font {font}\nsize 1000\n" + ("move -200 700\ntext x" + "\u0338" * 500 + "\n") * lines)
    with open(f"{work}/glyph_{tag}.txt", "w") as f:
        f.write(f"font {huge}\nsize 1000\n" + ("move -15000 500\ntext " + "B" * 980 + "\n") * lines)
with open(f"{work}/overlap_10k.txt", "w") as f:
    f.write(f"font {overlap}\nsize 400\n" + ("move -6000 200\ntext " + "B" * 980 + "\n") * 10)
PY

# name | tool | arguments (OUT is the output) | standard input [| environment]
rows=(
  "png_dims_2g|enchunk|$bombs/png_dims_2g.png OUT 64 2|empty"
  "png_max_pixels|enchunk|$bombs/png_max_pixels.png OUT 64 2|empty"
  "png_max_pixels|imagemeta|-d $bombs/png_max_pixels.png|empty"
  "png_inflate_32m|enchunk|$bombs/png_inflate_bomb.png OUT 64 2|empty"
  "png_inflate_256m|enchunk|$work/inflate_256m.png OUT 64 2|empty"
  "png_inflate_1g|enchunk|$work/inflate_1024m.png OUT 64 2|empty"
  "png_chunk_2g|enchunk|$bombs/png_huge_chunk.png OUT 64 2|empty"
  "kro_1gib|plainout|$bombs/kro_huge.kro OUT|empty"
  "kro2_index|unchunk|$bombs/kro2_index_bomb.kro2 OUT|empty"
  "kro2_zstd_1gib|unchunk|$bombs/kro2_zstd_bomb.kro2 OUT|empty"
  "kro2_zstd_1gib_unsized|cutout|$bombs/kro2_zstd_bomb_stream.kro2 OUT 0 0 9 9|empty"
  "kro2_shared_region|cutout|$bombs/kro2_shared_frames.kro2 OUT 8000 8000 64 64|empty"
  "kro2_shared_whole|unchunk|$bombs/kro2_shared_frames.kro2 OUT|empty"
  "jpeg_dims_65500|annotate|$bombs/jpeg_huge_dims.jpg OUT|empty"
  "jpeg_3001_scans|annotate|$bombs/jpeg_many_scans.jpg OUT|empty"
  # The arithmetic-coded 4-scan JPEG and the greyscale one are valid
  # 16384x16384 images (2.5 GiB and 1 GiB to decode): under the ceiling only.
  "jpeg_arith_34_scans|annotate|$bombs/jpeg_arith_34_scans.jpg OUT|empty"
  "jpeg_arith_33_scans|annotate|$bombs/jpeg_arith_33_scans.jpg OUT|empty"
  "jpeg_arith_4_scans_256m|annotate|$bombs/jpeg_arith_4_scans.jpg OUT|empty|KRO_MAX_MEMORY=256MiB"
  "jpeg_arith_34_scans_256m|annotate|$bombs/jpeg_arith_34_scans.jpg OUT|empty|KRO_MAX_MEMORY=256MiB"
  "jpeg_arith_33_scans_256m|annotate|$bombs/jpeg_arith_33_scans.jpg OUT|empty|KRO_MAX_MEMORY=256MiB"
  "jpeg_arith_grey_256m|annotate|$bombs/jpeg_arith_grey.jpg OUT|empty|KRO_MAX_MEMORY=256MiB"
  "jpeg_dims_65500_256m|annotate|$bombs/jpeg_huge_dims.jpg OUT|empty|KRO_MAX_MEMORY=256MiB"
  "jpeg_3001_scans_256m|annotate|$bombs/jpeg_many_scans.jpg OUT|empty|KRO_MAX_MEMORY=256MiB"
  "gif_dims_65535|imagematch|$bombs/gif_huge.gif $bombs/gif_huge.gif|empty"
  "gif_clear_codes|imagematch|$bombs/gif_clear_codes.gif $bombs/gif_clear_codes.gif|empty"
  "gif_screen_16384|imagematch|$bombs/gif_screen_16384.gif $bombs/gif_screen_16384.gif|empty"
  "gif_screen_16384_256m|imagematch|$bombs/gif_screen_16384.gif $bombs/gif_screen_16384.gif|empty|KRO_MAX_MEMORY=256MiB"
  "gif_screen_4096|imagematch|$work/gif_screen_4096.gif $work/gif_screen_4096.gif|empty"
  "gif_screen_4096_16m|imagematch|$work/gif_screen_4096.gif $work/gif_screen_4096.gif|empty|KRO_MAX_MEMORY=16MiB"
  "font_tables_2g|annotate|$work/small.jpg OUT|font_tables"
  "font_size_100000|annotate|$work/small.jpg OUT|size_100000"
  "font_size_1000_long|annotate|$work/small.jpg OUT|size_1000"
  "text_marks_1k|annotate|$work/tiny.jpg OUT|marks_1k"
  "text_marks_10k|annotate|$work/tiny.jpg OUT|marks_10k"
  "text_huge_glyph_1k|annotate|$work/tiny.jpg OUT|glyph_1k"
  "text_huge_glyph_10k|annotate|$work/tiny.jpg OUT|glyph_10k"
  "text_huge_overlap_10k|annotate|$work/tiny.jpg OUT|overlap_10k"
)

printf '%-24s %-10s %6s %9s %10s\n' bomb tool status seconds 'peak KiB'
for row in "${rows[@]}"; do
  IFS='|' read -r name tool args input environment <<<"$row"
  [ -n "$only" ] && ! [[ $name =~ $only ]] && continue
  best="" peak=0 status=0
  for _ in 1 2 3; do
    rm -f "$work/out"
    # shellcheck disable=SC2086
    env $environment /usr/bin/time -f '%e %M' -o "$work/time" "$build/$tool" ${args//OUT/$work/out} \
      <"$work/$input.txt" >/dev/null 2>&1 && status=0 || status=$?
    read -r secs kib < <(tail -1 "$work/time")  # after any "exited with status" line
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  printf '%-24s %-10s %6s %9s %10s\n' "$name" "$tool" "$status" "$best" "$peak"
done
