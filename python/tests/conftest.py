"""Fixtures of the kro Python tests: a dask.distributed cluster of worker
processes on loopback, the built tools, and a PNG reader of our own so that
pixels are checked against the PNG files kroImagePng writes, not against
the module's own decoding."""

import os
import struct
import zlib

import numpy as np
import pytest

BUILD = os.path.dirname(os.environ.get("KRO_MAKE_IMAGE", ""))


def tool(name):
    """The built program `name` (the build directory of kro_make_image)."""
    path = os.path.join(BUILD, name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"no built {name} (set KRO_MAKE_IMAGE to build/kro_make_image)")
    return path


def png_pixels(data):
    """An 8-bit, non-interlaced PNG as (h, w, 4) RGBA uint8 (palette files
    through their PLTE and tRNS): enough for the files the tests make."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, plte, trns = 8, b"", None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            plte = np.frombuffer(body, np.uint8).reshape(-1, 3)
        elif kind == b"tRNS":
            trns = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and interlace == 0, "the tests make 8-bit plain files"
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, 1 + w * channels)
    out = np.zeros((h, w * channels), np.int32)
    bpp = channels
    for y in range(h):
        f, line = raw[y, 0], raw[y, 1:].astype(np.int32)
        up = out[y - 1] if y else np.zeros(w * channels, np.int32)
        if f == 0:
            out[y] = line
        elif f == 2:
            out[y] = (line + up) & 255
        else:
            row = np.zeros(w * channels, np.int32)
            for x in range(w * channels):
                a = row[x - bpp] if x >= bpp else 0
                c = up[x - bpp] if x >= bpp else 0
                b = up[x]
                if f == 1:
                    p = a
                elif f == 3:
                    p = (a + b) // 2
                else:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[x] = (line[x] + p) & 255
            out[y] = row
    px = out.astype(np.uint8).reshape(h, w, channels)
    if ctype == 3:
        alpha = np.full(len(plte), 255, np.uint8)
        alpha[:len(trns)] = np.frombuffer(trns, np.uint8)
        return np.concatenate([plte[px[..., 0]], alpha[px[..., 0]][..., None]], axis=2)
    if ctype == 0:
        px = np.repeat(px, 3, axis=2)
    if ctype == 4:
        px = np.concatenate([np.repeat(px[..., :1], 3, axis=2), px[..., 1:]], axis=2)
    if px.shape[2] == 3:
        px = np.concatenate([px, np.full((h, w, 1), 255, np.uint8)], axis=2)
    return px


def kro2_entries(data):
    """Level 0's index of a KRO2 file (version 1 or 2): (offset, length,
    summary or None) of each chunk in chunk order."""
    version, = struct.unpack(">H", data[8:10])
    width, height, cs = struct.unpack(">III", data[12:24])
    colors, levels = struct.unpack(">HH", data[32:36])
    entry = 12 if version == 1 else 16
    at = 36 + 4 * colors + (16 * (levels - 1) if version == 2 else 0)
    out = []
    for k in range(((width - 1) // cs + 1) * ((height - 1) // cs + 1)):
        e = data[at + k * entry:at + (k + 1) * entry]
        out.append(struct.unpack(">QI", e[:12]) + ((struct.unpack(">I", e[12:])[0],) if entry == 16 else (None,)))
    return out


def kro2_parts(data):
    """A KRO2 file's parts: (version, the header's fields after the version
    with the levels field cut, [(chunk bytes, summary)] of level 0)."""
    colors, = struct.unpack(">H", data[32:34])
    chunks = [(data[off:off + length], summary) for off, length, summary in kro2_entries(data)]
    return struct.unpack(">H", data[8:10])[0], data[10:34] + data[36:36 + 4 * colors], chunks


def damage_chunk(path, k):
    """Overwrites the start of chunk k of a KRO2 file with 0xff bytes."""
    data = bytearray(open(path, "rb").read())
    off, _, _ = kro2_entries(bytes(data))[k]
    data[off:off + 8] = b"\xff" * 8
    open(path, "wb").write(bytes(data))


def same_chunks(ours, theirs):
    """kro.dask.write's file against kroImageKro2's of the same picture:
    version 2 with one level and no summaries, the same header fields, the
    same chunks."""
    v, head, chunks = kro2_parts(ours)
    tv, thead, tchunks = kro2_parts(theirs)
    assert v == 2 and ours[34:36] == b"\x00\x01" and head == thead
    assert [c for c, _ in chunks] == [c for c, _ in tchunks]
    assert {s for _, s in chunks} == {0}


@pytest.fixture(scope="session")
def client():
    """A LocalCluster of two worker processes, two threads each, over
    127.0.0.1 with no dashboard, and a client on it."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                       dashboard_address=None, memory_limit="2GiB", silence_logs=40)
    c = distributed.Client(cluster, timeout="60s")
    yield c
    c.close()
    cluster.close()
