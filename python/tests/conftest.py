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
