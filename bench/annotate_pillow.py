#!/usr/bin/env python3
"""Pillow peer of annotate for bench/annotate_bench.sh: the same lines, the
same font at the same pixel size, JPEG at quality 95 without subsampling.
Usage: annotate_pillow.py in.jpg out.jpg font.ttf pixels x y step lines-file"""
import sys

from PIL import Image, ImageDraw, ImageFont

src, dst, font_path, pixels, x, y, step, lines_file = sys.argv[1:9]
im = Image.open(src)
im.load()
draw = ImageDraw.Draw(im)
font = ImageFont.truetype(font_path, int(pixels))
y = int(y)
with open(lines_file, encoding="utf-8") as f:
    for line in f:
        draw.text((int(x), y), line.rstrip("\n"), font=font, fill=(0, 0, 0))
        y += int(step)
im.save(dst, quality=95, subsampling=0)
