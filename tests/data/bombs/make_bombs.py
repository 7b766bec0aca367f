#!/usr/bin/env python3
"""Writes the bomb fixtures of this directory: small files that claim a
huge image, or whose compressed data inflates far past what they claim.
Needs only Python and the zstd command. Run from this directory:
    python3 make_bombs.py
The output is deterministic, so a re-run leaves git with nothing to do."""
import struct
import subprocess
import zlib


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


# ---- PNG -------------------------------------------------------------------

def chunk(kind, body):
    return be32(len(body)) + kind + body + be32(zlib.crc32(kind + body))


def png(width, height, depth, color, idat_chunks, extra=b""):
    ihdr = be32(width) + be32(height) + bytes([depth, color, 0, 0, 0])
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra
    for body in idat_chunks:
        out += chunk(b"IDAT", body)
    return out + chunk(b"IEND", b"")


# Claims 2^31-1 square: over every limit, refused from the header.
write("png_dims_2g.png", png(0x7FFFFFFF, 0x7FFFFFFF, 8, 6, [zlib.compress(b"\0" * 5)]))
# Exactly KRO_MAX_PIXELS (16384x16384 RGBA, a 1 GiB image) with only four
# rows of data: the decoder must fail at the end of the data without having
# touched the rest of the image.
write("png_max_pixels.png",
      png(16384, 16384, 8, 6, [zlib.compress(b"\0" * (4 * (1 + 16384 * 4)), 9)]))
# A 1x1 grey image whose IDAT stream inflates to 32 MiB: the decoder needs
# two bytes of it.
write("png_inflate_bomb.png",
      png(1, 1, 8, 0, [zlib.compress(b"\0" * (32 << 20), 9)]))
# An ancillary chunk that claims 2^31-1 bytes in a file of 70.
write("png_huge_chunk.png",
      png(1, 1, 8, 0, [zlib.compress(b"\0\0")])[:33] + be32(0x7FFFFFFF) + b"teXt" + b"k\0v")

# ---- KRO and KRO2 ------------------------------------------------------------

KRO_MAGIC = b"\x8bKRO\r\n\x1a\n"
KRO2_MAGIC = b"\x8bKR2\r\n\x1a\n"

# 16384x16384 truecolour in 32 bytes of header: the pixels (1 GiB) are not
# there; read from a file or from a FIFO.
write("kro_huge.kro",
      KRO_MAGIC + be16(1) + bytes([1, 0]) + be32(16384) + be32(16384) + be32(0) + be32(-1) +
      be16(0) + be16(0) + b"\0" * 8)


def kro2_header(width, height, cs, fmt=2, kind=1):
    return (KRO2_MAGIC + be16(1) + bytes([kind, fmt]) + be32(width) + be32(height) + be32(cs) +
            be32(0) + be32(-1) + be16(0) + be16(0))


# 1048576x1048576 in chunks of 1024: 2^20 chunks, whose 12 MiB index is not
# in the 60-byte file.
write("kro2_index_bomb.kro2", kro2_header(1 << 20, 1 << 20, 1024) + b"\0" * 24)


def zstd(data, content_size):
    # The command line writes the content size for a file, none for a pipe.
    args = ["zstd", "-19", "-q", "-c", "--no-check"]
    if content_size:
        with open("/tmp/kro-bomb-input", "wb") as f:
            f.write(data)
        return subprocess.run(args + ["/tmp/kro-bomb-input"], check=True,
                              stdout=subprocess.PIPE).stdout
    return subprocess.run(args, input=data, check=True, stdout=subprocess.PIPE).stdout


# One 1024x1024 truecolour chunk (4 MiB unpacked) whose frame inflates to
# 1 GiB, with and without a content size in the frame header.
for name, declared in (("kro2_zstd_bomb.kro2", True), ("kro2_zstd_bomb_stream.kro2", False)):
    frame = zstd(b"\0" * (1 << 30), declared)
    header = kro2_header(1024, 1024, 1024)
    data_at = len(header) + 12
    write(name, header + struct.pack(">QI", data_at, len(frame)) + frame)

# 16384x16384 truecolour, 256 chunks that all name one frame of 4 MiB of
# zeros: a valid 1 GiB image from 3 KB. Within the documented limits, so it
# decodes; used by bench/bombs_bench.sh, where a region read of it must stay
# cheap.
frame = zstd(b"\0" * (4 << 20), True)
header = kro2_header(16384, 16384, 1024)
data_at = len(header) + 12 * 256
write("kro2_shared_frames.kro2",
      header + struct.pack(">QI", data_at, len(frame)) * 256 + frame)

# ---- JPEG --------------------------------------------------------------------


def seg(marker, body):
    return b"\xff" + bytes([marker]) + be16(len(body) + 2) + body


def bits_to_bytes(bits):
    # Entropy-coded data: pad with ones, stuff a zero after every 0xFF.
    bits += "1" * (-len(bits) % 8)
    out = bytearray()
    for i in range(0, len(bits), 8):
        b = int(bits[i:i + 8], 2)
        out.append(b)
        if b == 0xFF:
            out.append(0)
    return bytes(out)


def jpeg_header(sof, width, height):
    dqt = seg(0xDB, b"\x00" + b"\x01" * 64)
    frame = seg(sof, b"\x08" + be16(height) + be16(width) + b"\x01" + b"\x01\x11\x00")
    # One code of length 1 each: DC symbol 0 (no difference), AC symbol 0xE0
    # (an end-of-band run of 2^14 + 14 more bits).
    dht = seg(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00" +
              b"\x10" + bytes([1] + [0] * 15) + b"\xe0")
    return b"\xff\xd8" + dqt + frame + dht


# Claims 65500x65500 (2^32 pixels) in a 130-byte baseline file.
write("jpeg_huge_dims.jpg",
      jpeg_header(0xC0, 65500, 65500) + seg(0xDA, b"\x01\x01\x00\x00\x3f\x00") +
      bits_to_bytes("00" * 8) + b"\xff\xd9")

# Progressive 2048x2048 grey: one DC scan, then 3000 AC scans that each end
# every band of all 65536 blocks with four end-of-band runs. Each scan is 14
# bytes of file and a pass over every block of the image.
blocks = (2048 // 8) ** 2
dc = seg(0xDA, b"\x01\x01\x00\x00\x00\x00") + bits_to_bytes("0" * blocks)
run = "0" + format(16384 - 16384, "014b")  # EOBRUN 16384
ac = seg(0xDA, b"\x01\x01\x00\x01\x3f\x00") + bits_to_bytes(run * (blocks // 16384))
write("jpeg_many_scans.jpg", jpeg_header(0xC2, 2048, 2048) + dc + ac * 3000 + b"\xff\xd9")

# Arithmetic-coded 16384x16384 files whose scans hold no data at all: the
# decoder reads zeros up to the next marker, which is legal, so each scan
# costs a pass over the whole image for a few bytes of file.
def arith_frame(sof, components):
    dqt = seg(0xDB, b"\x00" + b"\x01" * 64)
    comps = b"".join(bytes([c + 1, 0x11, 0]) for c in range(components))
    return b"\xff\xd8" + dqt + seg(sof, b"\x08" + be16(16384) + be16(16384) + bytes([components]) + comps)


def arith_scan(ids, ss, se, ah, al):
    return seg(0xDA, bytes([len(ids)]) + b"".join(bytes([i, 0]) for i in ids) + bytes([ss, se, ah << 4 | al]))


# Progressive 4:4:4: a DC scan of the three components and one AC scan of
# each. Valid and cheap to hold on disk; decoding needs the 1 GiB image and
# libjpeg's 1.5 GiB of coefficients.
write("jpeg_arith_4_scans.jpg",
      arith_frame(0xCA, 3) + arith_scan([1, 2, 3], 0, 0, 0, 0) +
      b"".join(arith_scan([c], 1, 63, 0, 0) for c in (1, 2, 3)) + b"\xff\xd9")


# The same with each AC band refined bit by bit, 11 scans per component:
# 34 scans, and 33 without the last refinement. Both are past the scan budget
# (32 passes over a 16384x16384 image).
def refined(count):
    scans = [arith_scan([1, 2, 3], 0, 0, 0, 0)]
    for c in (1, 2, 3):
        scans.append(arith_scan([c], 1, 63, 0, 10))
        scans += [arith_scan([c], 1, 63, al + 1, al) for al in range(9, -1, -1)]
    return arith_frame(0xCA, 3) + b"".join(scans[:count]) + b"\xff\xd9"


write("jpeg_arith_34_scans.jpg", refined(34))
write("jpeg_arith_33_scans.jpg", refined(33))
# Sequential greyscale: one scan, the 1 GiB image and nothing else.
write("jpeg_arith_grey.jpg", arith_frame(0xC9, 1) + arith_scan([1], 0, 63, 0, 0) + b"\xff\xd9")

# ---- GIF ---------------------------------------------------------------------


def gif(width, height, lzw_min, data, screen=None):
    sw, sh = screen or (width, height)
    out = b"GIF89a" + struct.pack("<HH", sw, sh) + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
    out += b"," + struct.pack("<HHHH", 0, 0, width, height) + b"\x00" + bytes([lzw_min])
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out += bytes([len(block)]) + block
    return out + b"\x00;"


def lzw_codes(codes, width):
    acc, nbits, out = 0, 0, bytearray()
    for c in codes:
        acc |= c << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc)
    return bytes(out)


# Claims 65535x65535 (2^32 pixels): refused from the descriptor.
write("gif_huge.gif", gif(65535, 65535, 2, lzw_codes([4, 0, 5], 3)))
# A 16384x16384 screen (256 MiB as a palette image) round a 1x1 frame.
write("gif_screen_16384.gif", gif(1, 1, 2, lzw_codes([4, 0, 5], 3), screen=(16384, 16384)))
# A 1000x1000 image whose LZW data is 40,000 clear codes and no pixel.
write("gif_clear_codes.gif", gif(1000, 1000, 2, lzw_codes([4] * 40000, 3)))

# ---- Font --------------------------------------------------------------------

# An sfnt table directory of three tables that each claim 2^31-1 bytes.
tables = b""
for tag in (b"head", b"maxp", b"glyf"):
    tables += tag + be32(0) + be32(12 + 16 * 3) + be32(0x7FFFFFFF)
write("font_huge_tables.ttf", be32(0x00010000) + be16(3) + be16(32) + be16(1) + be16(16) + tables)
