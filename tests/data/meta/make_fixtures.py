# Writes the PNG fixtures of this directory (run it here): python3 make_fixtures.py
import struct, zlib
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
def icc(space):
    body = bytearray(132)
    struct.pack_into('>I', body, 0, 136)
    struct.pack_into('>I', body, 8, 0x02100000)
    body[12:16] = b'mntr'; body[16:20] = space; body[20:24] = b'XYZ '
    body[36:40] = b'acsp'
    struct.pack_into('>iii', body, 68, 0xF6D6, 0x10000, 0xD32D)
    return bytes(body) + struct.pack('>I', 0)
def iccp(space):
    return b'kro test\0\0' + zlib.compress(icc(space), 9)
def png(w, h, depth, ctype, rows, before, plte, between, after):
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0))
    for t, d in before: out += chunk(t, d)
    for t, d in plte: out += chunk(t, d)
    for t, d in between: out += chunk(t, d)
    out += chunk(b'IDAT', zlib.compress(rows, 9))
    for t, d in after: out += chunk(t, d)
    return out + chunk(b'IEND', b'')
gama = (b'gAMA', struct.pack('>I', 45455))
chrm = (b'cHRM', struct.pack('>8I', 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))
srgb = (b'sRGB', b'\x00')
phys = (b'pHYs', struct.pack('>IIB', 2835, 2835, 1))
time_ = (b'tIME', struct.pack('>HBBBBB', 2024, 5, 6, 7, 8, 9))
text1 = (b'tEXt', b'Title\0Chunks kept by a rewrite')
ztxt = (b'zTXt', b'Comment\0\0' + zlib.compress(b'compressed text, kept as it is', 9))
itxt = (b'iTXt', b'Description\0\0\0en\0Beschreibung\0text after IDAT')
text2 = (b'tEXt', b'Author\0kro tests')
priv = (b'prIv', b'private, not kept')
# 4-bit palette, three colours, entry 1 fully transparent; 7x5 pixels.
rows = b''
for y in range(5):
    px = [(x + y) % 3 for x in range(7)] + [0]
    rows += b'\0' + bytes((px[i] << 4) | px[i + 1] for i in range(0, 8, 2))
open('./chunks_p4.png', 'wb').write(png(7, 5, 4, 3, rows,
    [gama, chrm, srgb, time_],
    [(b'PLTE', bytes([200, 30, 30, 30, 200, 30, 30, 30, 200])), (b'tRNS', b'\xff\x00'), (b'bKGD', b'\x00')],
    [phys, text1, priv],
    [ztxt, itxt, text2]))
# 8-bit RGB whose pixels are all grey, with an RGB profile.
rows = b''
for y in range(4):
    rows += b'\0' + b''.join(bytes([v, v, v]) for v in ((x * 40 + y * 10) % 256 for x in range(6)))
open('./grey_rgb8.png', 'wb').write(png(6, 4, 8, 2, rows,
    [gama, (b'iCCP', iccp(b'RGB '))], [], [phys], [text2]))
