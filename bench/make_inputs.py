#!/usr/bin/python3
"""Draws the PNG writer's benchmark inputs with Pillow, deterministically:

  a.png  4096x4096 photo-like RGB: gradients, soft shapes, mild noise
  c.png  4096x4096 RGB drawing: flat fills, lines, anti-aliased text
  d.png  2048x2048 crop of a.png dithered to 256 colours
  f.png  c.png with a 2000x1500 piece of a.png in it, as a screenshot
         with a photograph shows
  g.png  a.png with its noise under the blur: a smooth photograph
  h.png  4096x4096 RGB diagram: sixty flat boxes with black outlines,
         3-pixel lines, a row of 28-pixel text every 64 rows
  i.png  4096x4096 RGB screenshot: toolbars, lists and panels with text
         at 12, 14 and 20 pixels
  j.png  4096x4096 RGB chart: grid, bars, polylines, labels at 11, 16
         and 40 pixels
  k.png  4096x4096 smooth, low-noise photograph: value noise at five
         scales in a luminance and two colour differences, a lens blur,
         +-1 sensor noise on one sample in 64
  k16k.png  the same at 16384x16384, with --big (about 75 s)

B and E come from kro_make_image (photo, palette). Usage:
  make_inputs.py OUTDIR            # a c d f g h i j k
  make_inputs.py --big OUTDIR      # k16k only
Noise comes from a seeded random.Random, so every run writes the same
pixels (with the same Pillow and the same DejaVu font).
"""
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

SIDE = 4096
Image.MAX_IMAGE_PIXELS = None  # the 16384x16384 smooth photograph
CELLS = (2048, 1024, 512, 256, 128)
NOISE = 2
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def font(size):
    try:
        return ImageFont.truetype(FONT, size)
    except OSError:
        return ImageFont.load_default()


def noise(rng, size, spread):
    """An L image of values 0 .. 2*spread, uniform."""
    raw = Image.frombytes("L", size, rng.randbytes(size[0] * size[1]))
    lut = [v % (2 * spread + 1) for v in range(256)]
    return raw.point(lut)


def photo(rng, smooth=False):
    # Three gradients at different angles and scales as the channels.
    lin = Image.linear_gradient("L")
    rad = Image.radial_gradient("L")
    r = lin.rotate(30, resample=Image.BICUBIC, expand=False).resize((SIDE, SIDE), Image.BICUBIC)
    g = rad.resize((SIDE, SIDE), Image.BICUBIC)
    b = lin.rotate(-120, resample=Image.BICUBIC).resize((SIDE, SIDE), Image.BICUBIC)
    img = Image.merge("RGB", (r, g, b))
    # Shapes with sharp borders, then a blur as a lens would give.
    layer = Image.new("RGB", (SIDE, SIDE))
    mask = Image.new("L", (SIDE, SIDE), 0)
    dl, dm = ImageDraw.Draw(layer), ImageDraw.Draw(mask)
    for _ in range(160):
        x, y = rng.randrange(SIDE), rng.randrange(SIDE)
        w, h = rng.randrange(40, 900), rng.randrange(40, 900)
        col = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
        box = [x - w // 2, y - h // 2, x + w // 2, y + h // 2]
        if rng.random() < 0.5:
            dl.ellipse(box, fill=col)
            dm.ellipse(box, fill=rng.randrange(120, 256))
        else:
            pts = [(x + rng.randrange(-w, w), y + rng.randrange(-h, h)) for _ in range(5)]
            dl.polygon(pts, fill=col)
            dm.polygon(pts, fill=rng.randrange(120, 256))
    img = Image.composite(layer, img, mask)
    # Mild sensor noise, +-3 per channel, after the lens blur, or before
    # it for a smooth picture.
    n = Image.merge("RGB", [noise(rng, (SIDE, SIDE), 3) for _ in range(3)])
    if smooth:
        return ImageChops.add(img, n, 1.0, -3).filter(ImageFilter.GaussianBlur(2.5))
    return ImageChops.add(img.filter(ImageFilter.GaussianBlur(2.5)), n, 1.0, -3)


def smooth_photo(rng, side):
    """Value noise at feature sizes of 2048 down to 32 pixels, as a
    luminance and two colour differences, each octave bicubic from a coarse
    grid of random values; then a mild lens blur and sparse sensor noise. Unlike A and G it has almost no pixel noise, so its
    residuals are small and repeat: what a camera's smooth sky or skin,
    downscaled, gives a PNG coder."""
    def octave(cell, spread):
        n = side // cell + 2
        raw = Image.frombytes("L", (n, n), rng.randbytes(n * n))
        lo = 128 - spread
        small = raw.point([lo + v * 2 * spread // 255 for v in range(256)])
        big = small.resize((n * cell, n * cell), Image.BICUBIC)
        off = rng.randrange(cell)
        return big.crop((off, off, off + side, off + side))

    def channel(spreads):
        img = None
        for k, (cell, spread) in enumerate(zip(CELLS, spreads)):
            o = octave(cell, spread)
            img = o if img is None else Image.blend(img, o, 1.0 / (k + 1))
        # The blend averages the octaves: stretch back to the full range.
        lo, hi = img.getextrema()
        return img.point([max(0, min(255, (v - lo) * 255 // max(1, hi - lo))) for v in range(256)])

    y = channel((127, 110, 90, 60, 40))
    cb = channel((60, 50, 40, 20, 10)).point([96 + v * 64 // 255 for v in range(256)])
    cr = channel((60, 50, 40, 20, 10)).point([96 + v * 64 // 255 for v in range(256)])
    img = Image.merge("YCbCr", (y, cb, cr)).convert("RGB").filter(ImageFilter.GaussianBlur(1.5))
    # Sensor noise: +-1 on one sample in 64.
    lut = [0 if v < NOISE else 2 if v >= 256 - NOISE else 1 for v in range(256)]
    def plane():
        p = Image.new("L", (side, side))
        for y in range(0, side, 1024):
            h = min(1024, side - y)
            p.paste(Image.frombytes("L", (side, h), rng.randbytes(side * h)).point(lut), (0, y))
        return p
    n = Image.merge("RGB", [plane() for _ in range(3)])
    return ImageChops.add(img, n, 1.0, -1)


def drawing(rng):
    img = Image.new("RGB", (SIDE, SIDE), (246, 246, 246))
    d = ImageDraw.Draw(img)
    palette = [(255, 255, 255), (32, 96, 160), (220, 60, 40), (40, 160, 90), (250, 200, 40),
               (90, 90, 90), (200, 220, 240), (30, 30, 30)]
    # Windows and panels: flat fills with borders.
    for _ in range(90):
        x, y = rng.randrange(SIDE - 200), rng.randrange(SIDE - 200)
        w, h = rng.randrange(120, 1400), rng.randrange(60, 900)
        d.rectangle([x, y, x + w, y + h], fill=rng.choice(palette), outline=(0, 0, 0),
                    width=rng.choice([1, 2, 3]))
        d.rectangle([x, y, x + w, y + 28], fill=(60, 70, 90))
        d.text((x + 8, y + 4), "Window %d" % rng.randrange(1000), font=font(18),
               fill=(255, 255, 255))
    # Diagram lines, some diagonal (anti-aliasing shows only on text and wide lines).
    for _ in range(400):
        pts = [(rng.randrange(SIDE), rng.randrange(SIDE)) for _ in range(2)]
        d.line(pts, fill=rng.choice(palette), width=rng.choice([1, 1, 2, 4]))
    # Text in blocks, several sizes.
    words = ("image tile chunk deflate filter stream palette colour alpha pixel "
             "region header index level band thread").split()
    for _ in range(700):
        x, y = rng.randrange(SIDE - 600), rng.randrange(SIDE - 40)
        line = " ".join(rng.choice(words) for _ in range(rng.randrange(3, 9)))
        d.text((x, y), line, font=font(rng.choice([11, 13, 16, 22, 32])),
               fill=rng.choice([(0, 0, 0), (30, 30, 120), (120, 20, 20)]))
    return img


WORDS = ("image tile chunk deflate filter stream palette colour alpha pixel "
         "region header index level band thread").split()


def sentence(rng, lo, hi):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(lo, hi)))


def diagram(rng):
    img = Image.new("RGB", (SIDE, SIDE), (255, 255, 255))
    d = ImageDraw.Draw(img)
    fills = [(200, 220, 240), (250, 230, 180), (210, 240, 210), (240, 210, 210), (230, 230, 230)]
    for _ in range(60):
        x, y = rng.randrange(SIDE - 700), rng.randrange(SIDE - 500)
        w, h = rng.randrange(200, 700), rng.randrange(100, 500)
        d.rectangle([x, y, x + w, y + h], fill=rng.choice(fills), outline=(0, 0, 0), width=2)
    for _ in range(120):
        x0, y0 = rng.randrange(SIDE), rng.randrange(SIDE)
        if rng.random() < 0.5:
            d.line([(x0, y0), (rng.randrange(SIDE), y0)], fill=(0, 0, 0), width=3)
        else:
            d.line([(x0, y0), (x0, rng.randrange(SIDE))], fill=(0, 0, 0), width=3)
    f = font(28)
    for y in range(20, SIDE - 40, 64):
        d.text((rng.randrange(10, 200), y), sentence(rng, 12, 24), font=f, fill=(20, 20, 20))
    return img


def screenshot(rng):
    img = Image.new("RGB", (SIDE, SIDE), (236, 236, 236))
    d = ImageDraw.Draw(img)
    small, body, title = font(12), font(14), font(20)
    for top in range(0, SIDE, 1024):
        d.rectangle([0, top, SIDE, top + 40], fill=(50, 60, 80))
        d.text((12, top + 8), "Window " + sentence(rng, 2, 4), font=title, fill=(255, 255, 255))
        d.rectangle([0, top + 40, 600, top + 1024], fill=(250, 250, 250), outline=(180, 180, 180))
        for y in range(top + 48, top + 1020, 22):
            d.text((16, y), sentence(rng, 2, 5), font=body, fill=(30, 30, 30))
        for col in range(620, SIDE - 300, 860):
            d.rectangle([col, top + 60, col + 840, top + 1000], fill=(255, 255, 255), outline=(160, 160, 160))
            d.text((col + 12, top + 70), sentence(rng, 3, 6), font=title, fill=(20, 40, 120))
            for y in range(top + 104, top + 990, 18):
                d.text((col + 12, y), sentence(rng, 6, 12), font=small, fill=(60, 60, 60))
    return img


def chart(rng):
    img = Image.new("RGB", (SIDE, SIDE), (255, 255, 255))
    d = ImageDraw.Draw(img)
    label, axis, heading = font(11), font(16), font(40)
    colours = [(31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40), (148, 103, 189)]
    for py in range(0, SIDE, 1024):
        for px in range(0, SIDE, 2048):
            x0, y0, x1, y1 = px + 120, py + 100, px + 1980, py + 940
            d.text((px + 140, py + 30), sentence(rng, 2, 4).title(), font=heading, fill=(0, 0, 0))
            for k in range(11):
                y = y0 + (y1 - y0) * k // 10
                d.line([(x0, y), (x1, y)], fill=(220, 220, 220), width=1)
                d.text((px + 60, y - 8), "%d" % (100 - 10 * k), font=axis, fill=(60, 60, 60))
            d.line([(x0, y0), (x0, y1), (x1, y1)], fill=(0, 0, 0), width=2)
            n = rng.randrange(12, 30)
            step = (x1 - x0) // n
            for k in range(n):
                h = rng.randrange(40, y1 - y0 - 20)
                d.rectangle([x0 + k * step + 4, y1 - h, x0 + (k + 1) * step - 4, y1 - 1],
                            fill=colours[k % len(colours)])
                d.text((x0 + k * step + 4, y1 + 6), rng.choice(WORDS), font=label, fill=(0, 0, 0))
            pts = [(x0 + k * (x1 - x0) // 40, y0 + rng.randrange(0, y1 - y0)) for k in range(41)]
            d.line(pts, fill=(214, 39, 40), width=3)
    return img


def main():
    big = len(sys.argv) == 3 and sys.argv[1] == "--big"
    if len(sys.argv) != 2 and not big:
        sys.exit("usage: make_inputs.py [--big] OUTDIR")
    out = sys.argv[-1]
    os.makedirs(out, exist_ok=True)
    if big:
        smooth_photo(random.Random(11), 4 * SIDE).save(os.path.join(out, "k16k.png"), compress_level=1)
        return
    a = photo(random.Random(1))
    a.save(os.path.join(out, "a.png"), compress_level=1)
    c = drawing(random.Random(3))
    c.save(os.path.join(out, "c.png"), compress_level=1)
    c.paste(a.crop((1000, 1000, 3000, 2500)), (1000, 1200))
    c.save(os.path.join(out, "f.png"), compress_level=1)
    photo(random.Random(1), smooth=True).save(os.path.join(out, "g.png"), compress_level=1)
    diagram(random.Random(5)).save(os.path.join(out, "h.png"), compress_level=1)
    screenshot(random.Random(6)).save(os.path.join(out, "i.png"), compress_level=1)
    chart(random.Random(7)).save(os.path.join(out, "j.png"), compress_level=1)
    smooth_photo(random.Random(11), SIDE).save(os.path.join(out, "k.png"), compress_level=1)
    crop = a.crop((1024, 1024, 3072, 3072))
    crop.quantize(256, dither=Image.Dither.FLOYDSTEINBERG).save(
        os.path.join(out, "d.png"), compress_level=1)


if __name__ == "__main__":
    main()
