#!/usr/bin/env python3
"""Writes font_huge_glyph.ttf: a minimal TrueType font (Python only, no font
library) whose glyphs are far larger than text needs, for the text cost
checks. At 1000 points (1333 pixels to the em) each glyph is about
15,600 x 980 pixels. font_huge_glyph_overlap.ttf is the same with the
glyphs' overlapping-contours flag set, which makes FreeType supersample. Run from this directory:
    python3 make_font_bombs.py
The output is deterministic."""
import struct

UPEM = 64
# A saw-toothed bar 750 x 47 units: slanted edges all along, so the
# rasteriser has real work on every row.
TEETH = 25
WIDTH, HEIGHT = 750, 47


def outline():
    pts = [(0, 0), (WIDTH, 0), (WIDTH, HEIGHT - 12)]
    step = WIDTH // TEETH
    for i in range(TEETH, 0, -1):
        x = i * step
        pts.append((x - step // 2, HEIGHT))
        pts.append((x - step, HEIGHT - 12))
    return pts


def simple_glyph(pts, overlap):
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    out = struct.pack(">hhhhh", 1, min(xs), min(ys), max(xs), max(ys))
    out += struct.pack(">H", len(pts) - 1) + struct.pack(">H", 0)
    # On-curve, 16-bit deltas; OVERLAP_SIMPLE on the first point.
    out += bytes([0x41 if overlap else 0x01] + [0x01] * (len(pts) - 1))
    px = py = 0
    dx, dy = b"", b""
    for x, y in pts:
        dx += struct.pack(">h", x - px)
        dy += struct.pack(">h", y - py)
        px, py = x, y
    out += dx + dy
    return out + b"\0" * (-len(out) % 4)


def cmap(mapping):  # format 4, one segment per code point
    codes = sorted(mapping)
    segs = [(c, c, mapping[c] - c) for c in codes] + [(0xFFFF, 0xFFFF, 1)]
    n = len(segs)
    search = 2 ** (n.bit_length() - 1)
    sub = struct.pack(">HHHHHHH", 4, 0, 0, 2 * n, 2 * search, search.bit_length() - 1, 2 * n - 2 * search)
    sub += b"".join(struct.pack(">H", s[1]) for s in segs) + b"\0\0"
    sub += b"".join(struct.pack(">H", s[0]) for s in segs)
    sub += b"".join(struct.pack(">h", s[2] if s[2] < 0x8000 else s[2] - 0x10000) for s in segs)
    sub += b"\0\0" * n
    sub = sub[:2] + struct.pack(">H", len(sub)) + sub[4:]
    return struct.pack(">HHHHI", 0, 1, 3, 1, 12) + sub


def font(overlap):
    bar = simple_glyph(outline(), overlap)
    # Glyph 0 empty; 'A' the bar advancing its width; 'B' the bar advancing
    # one unit (about 21 pixels), so a line of Bs piles hundreds of bars
    # onto the same pixels.
    glyphs = [b"", bar, bar]
    advances = [UPEM // 2, WIDTH, 1]
    glyf, loca = b"", []
    for g in glyphs:
        loca.append(len(glyf))
        glyf += g
    loca.append(len(glyf))
    tables = {
        b"head": struct.pack(">IIIIHHQQhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0x000B, UPEM, 0, 0,
                             0, 0, WIDTH, HEIGHT, 0, 8, 2, 1, 0),
        b"hhea": struct.pack(">IhhhHhhhhhhhhhhhH", 0x00010000, HEIGHT, 0, 0, WIDTH, 0, 0, WIDTH, 1, 0, 0,
                             0, 0, 0, 0, 0, len(glyphs)),
        b"maxp": struct.pack(">IHHHHHHHHHHHHHH", 0x00010000, len(glyphs), 64, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0,
                             0, 0),
        b"hmtx": b"".join(struct.pack(">Hh", a, 0) for a in advances),
        b"cmap": cmap({0x41: 1, 0x42: 2}),
        b"loca": b"".join(struct.pack(">I", o) for o in loca),
        b"glyf": glyf,
    }
    tags = sorted(tables)
    n = len(tags)
    search = 2 ** (n.bit_length() - 1)
    out = struct.pack(">IHHHH", 0x00010000, n, 16 * search, search.bit_length() - 1, 16 * n - 16 * search)
    offset = len(out) + 16 * n
    body = b""
    for t in tags:
        data = tables[t] + b"\0" * (-len(tables[t]) % 4)
        out += t + struct.pack(">III", sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF,
                               offset + len(body), len(tables[t]))
        body += data
    return out + body


for name, overlap in (("font_huge_glyph.ttf", False), ("font_huge_glyph_overlap.ttf", True)):
    with open(name, "wb") as f:
        f.write(font(overlap))
