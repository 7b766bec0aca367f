#!/usr/bin/env python3
"""Writes a SIDE x SIDE flat RGB PNG with a few features (a red band in
every other 4096-row stripe), row by row at zlib level 1, so that even a
65536^2 picture takes seconds and a few MiB to make.

Usage: make_flat.py SIDE OUT.png
"""
import struct
import sys
import zlib

side, path = int(sys.argv[1]), sys.argv[2]


def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)


with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
    z = zlib.compressobj(1)
    plain = b"\x00" + bytes([40, 90, 160]) * side
    band = bytes([200, 30, 30]) * 512
    out = bytearray()
    for y in range(side):
        row = plain if (y // 4096) % 2 else b"\x00" + band + bytes([40, 90, 160]) * (side - 512)
        out += z.compress(row)
        if len(out) > (1 << 20):
            f.write(chunk(b"IDAT", bytes(out)))
            out.clear()
    out += z.flush()
    f.write(chunk(b"IDAT", bytes(out)) + chunk(b"IEND", b""))
