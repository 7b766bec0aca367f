#!/usr/bin/env bash
# Decodes real and camera-like JPEG files with the library and with djpeg
# and compares the pixels (tests/unit/jpeg_test.cpp, JpegCorpus): every file
# whose scans djpeg decodes from the data must come out as djpeg's pixels.
# The files: those Debian's packages install (libjxl-testdata,
# mate-backgrounds, nodejs's documentation: whichever are installed), and
# files made here with cjpeg, Pillow and byte edits (a missing end marker,
# bytes before a marker, damaged EXIF, and cut inside a scan, which must be
# refused).
#
# Usage: scripts/jpeg_peers.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d /tmp/kro-jpeg-peers.XXXXXX)
trap 'rm -rf "$work"' EXIT

dirs=()
for d in /usr/share/libjxl-testdata /usr/share/backgrounds/mate /usr/share/doc/nodejs; do
  [ -d "$d" ] && dirs+=("$d")
done

# Camera-like files from a photo-like source: cjpeg's encodings of it.
src=tests/data/jpeg/testorig.jpg
djpeg -ppm "$src" >"$work/src.ppm"
i=0
for opts in "" "-progressive" "-restart 1" "-restart 3B" "-arithmetic" "-grayscale" "-sample 1x1" \
  "-sample 2x1" "-optimize -progressive" "-quality 100 -sample 1x1" "-quality 20" "-rgb" \
  "-smooth 30" "-dct float"; do
  # shellcheck disable=SC2086
  cjpeg $opts -outfile "$work/cjpeg_$i.jpg" "$work/src.ppm"
  i=$((i + 1))
done
# Pillow as a camera writes: EXIF, an ICC profile, subsampling, progressive.
/usr/bin/python3 - "$work" <<'PY'
import io, sys
from PIL import Image, ImageCms
out = sys.argv[1]
im = Image.open("tests/data/jpeg/testorig.jpg").convert("RGB").resize((640, 420))
exif = Image.Exif()
exif[0x0112] = 6
exif[0x010F] = "Camera"
icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
for n, kw in enumerate([dict(quality=95), dict(quality=85, progressive=True), dict(quality=75, subsampling=1),
                        dict(quality=90, optimize=True, restart_marker_blocks=4)]):
    im.save(f"{out}/pillow_{n}.jpg", "JPEG", exif=exif.tobytes(), icc_profile=icc, **kw)
PY
# Byte edits of those: no end marker, bytes before a marker, a damaged EXIF.
for f in "$work"/pillow_0.jpg "$work"/cjpeg_1.jpg "$work"/cjpeg_2.jpg; do
  b=$(basename "$f" .jpg)
  head -c -2 "$f" >"$work/${b}_no_eoi.jpg"
  head -c $(($(stat -c %s "$f") * 3 / 5)) "$f" >"$work/${b}_cut.jpg"  # must be refused
  /usr/bin/python3 - "$f" "$work/${b}" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
eoi = len(data) - 2
open(sys.argv[2] + "_garbage.jpg", "wb").write(data[:eoi] + b"\x00junk\x00" + data[eoi:])
app1 = data.find(b"\xff\xe1")
if app1 > 0:
    d = bytearray(data)
    d[app1 + 10:app1 + 30] = b"\xff" * 20  # inside the TIFF header and IFD0
    open(sys.argv[2] + "_bad_exif.jpg", "wb").write(bytes(d))
PY
done
# Damaged scan data: a bit flipped, or sixteen 1 bits (no Huffman code) over
# four bytes, at 40 places of a baseline and a progressive file. djpeg's
# fast path reads some bad codes silently: kro's refusal of those is checked
# against libjpeg's slow path.
/usr/bin/python3 - "$work" <<'PY'
import random, sys
out = sys.argv[1]
rng = random.Random(5)
for name in ("cjpeg_0", "cjpeg_1"):
    data = open(f"{out}/{name}.jpg", "rb").read()
    sos = data.find(b"\xff\xda")
    for k in range(40):
        d = bytearray(data)
        at = rng.randrange(sos + 20, len(d) - 10)
        if k % 2:
            d[at:at + 4] = b"\xff\x00\xff\x00"
        else:
            d[at] ^= 1 << rng.randrange(8)
        open(f"{out}/{name}_damaged_{k}.jpg", "wb").write(bytes(d))
PY

list=$(IFS=:; echo "${dirs[*]}"):$work
KRO_JPEG_CORPUS=$list "$build/tests/jpeg_test" --gtest_filter='JpegCorpus.*' | grep -v '^\[\|^Running\|^Note'
