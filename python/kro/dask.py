"""KRO2 files as Dask arrays: read lazily by the workers, written by them.

Reading::

    arr = kro.dask.read("huge.kro2")          # blocks on the KRO2 chunk grid
    arr[1000:3000, 5000:9000].mean(axis=(0, 1)).compute()

The blocks follow the file's chunk grid, several chunks to a block where
chunks are small (about ``block`` pixels a side, 2048 by default), so a
block is read with one region read of the chunks it covers. Nothing is read
until a block is computed, by whichever worker computes it: the file must be
at the same path for every worker (a shared file system on a cluster).

Writing::

    kro.dask.write(arr, "out.kro2", chunk=64)

The workers compute the array's blocks and encode their chunks; the calling
process writes the file: the header and index first, then the chunks in
order, in memory bounded by a few rows of blocks, so a cluster can make a
KRO2 of any size kro reads (2^20 pixels a side). With a dask.distributed
Client in use the blocks go through it; otherwise through Dask's default
scheduler.
"""

import os
import operator

import numpy as np
import dask
import dask.array as da
from dask.base import tokenize

from . import _kro

__all__ = ["read", "write"]

DEFAULT_BLOCK = 2048


class _Source:
    """The region reader a dask array's blocks are cut from (pickled to the
    workers, which open the file on first use)."""

    def __init__(self, path, level, shape):
        self.path = path
        self.level = level
        self.shape = shape
        self.ndim = len(shape)
        self.dtype = np.dtype(np.uint8)
        self._img = None

    def __getstate__(self):
        return {"path": self.path, "level": self.level, "shape": self.shape}

    def __setstate__(self, state):
        self.__init__(state["path"], state["level"], state["shape"])

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        ys, xs = key[0], key[1] if len(key) > 1 else slice(None)
        y0, y1, _ = ys.indices(self.shape[0])
        x0, x1, _ = xs.indices(self.shape[1])
        if self._img is None:
            self._img = _kro.open(self.path)
        block = self._img.read(x0, y0, x1 - x0, y1 - y0, level=self.level)
        return block[(slice(None), slice(None)) + tuple(key[2:])] if len(key) > 2 else block


def _sides(total, step):
    return tuple(min(step, total - at) for at in range(0, total, step))


def read(path, level=0, block=None):
    """A dask array of a KRO2 file's picture (or of one of its levels).

    Truecolour: (height, width, 4) uint8 RGBA; palette: (height, width)
    uint8 indexes (their palette is ``kro.open(path).palette``). Blocks are
    whole chunks, ``block`` pixels a side rounded up to a multiple of the
    chunk side (default 2048, and never less than one chunk). The header is
    read now: FileNotFoundError, kro.CorruptError now; a damaged chunk
    raises kro.CorruptError when a block that holds it is computed.
    """
    path = os.path.abspath(os.fspath(path))
    img = _kro.open(path)
    if img.format != "kro2":
        raise ValueError(f"{path}: kro.dask.read reads KRO2 files, not {img.format.upper()}")
    height, width = img.level_shape(level)
    cs = img.chunk
    want = DEFAULT_BLOCK if block is None else int(block)
    if want < 1:
        raise ValueError("block must be at least 1 pixel")
    side = max(1, -(-want // cs)) * cs
    truecolor = level > 0 or img.kind == "truecolor"
    shape = (height, width, 4) if truecolor else (height, width)
    chunks = (_sides(height, side), _sides(width, side)) + (((4,),) if truecolor else ())
    st = os.stat(path)
    name = "kro-read-" + tokenize(path, level, side, st.st_size, st.st_mtime_ns)
    return da.from_array(_Source(path, level, shape), chunks=chunks, name=name, lock=False, fancy=False,
                         meta=np.empty((0,) * len(shape), np.uint8))


def _encode(block, cs, compressed, indexes):
    return _kro._encode_block(np.asarray(block), cs, compressed, indexes)


def _client():
    """The dask.distributed Client that dask.compute would use now, or None
    (Dask's own scheduler)."""
    try:
        from distributed.client import Client
    except ImportError:
        return None
    owner = getattr(dask.base.get_scheduler(), "__self__", None)
    return owner if isinstance(owner, Client) else None


def _rows_of_results(rows, window, client):
    """Yields the encoded blocks of each row of blocks, in order, keeping
    at most `window` rows in progress."""
    if client is None:
        for r in range(0, len(rows), window):
            for row in dask.compute(*rows[r:r + window]):
                yield row
        return
    pending = []
    for row in rows:
        pending.append(client.compute(row))
        if len(pending) >= window:
            yield client.gather(pending.pop(0))
    while pending:
        yield client.gather(pending.pop(0))


def write(array, path, chunk=64, compressed=True, palette=None, window=None):
    """Writes a dask (or NumPy) array as a KRO2 file, its blocks encoded by
    the workers.

    The array is as for kro.write_kro2: (h, w, 4) RGBA, (h, w, 3) RGB or
    (h, w) grey uint8, or (h, w) uint8 indexes below the length of
    ``palette``. It is rechunked to blocks of whole chunks (about its own
    block size). ``window``: rows of blocks in progress at once (default:
    enough to keep the cluster busy). The file at ``path`` is replaced only
    when it is whole; an error leaves what stood there.
    """
    array = da.asarray(array)
    if array.dtype != np.uint8:
        raise TypeError(f"the picture must be a uint8 array, not {array.dtype}")
    if not (array.ndim == 2 or (array.ndim == 3 and array.shape[2] in (3, 4))):
        raise ValueError("the picture must be (height, width, 4) RGBA, (height, width, 3) RGB or "
                         "(height, width) uint8")
    height, width = array.shape[:2]
    if not (1 <= height <= _kro.MAX_DIM and 1 <= width <= _kro.MAX_DIM):
        raise ValueError(f"the picture must be 1 to {_kro.MAX_DIM} pixels a side")
    if not 1 <= chunk <= 1024:
        raise ValueError("chunk must be 1 .. 1024")
    indexes = palette is not None
    if indexes:
        if array.ndim != 2:
            raise ValueError("a palette goes with a (height, width) array of indexes")
        palette = np.asarray(palette)
        if palette.ndim != 2 or palette.shape[1] not in (3, 4) or not 1 <= len(palette) <= 256:
            raise ValueError("the palette must be (n, 4) RGBA or (n, 3) RGB, 1 to 256 entries")
    cs = _kro._chunk_side(width, height, chunk)
    # Blocks of whole chunks, near the array's own block size.
    sides = []
    for axis in (0, 1):
        own = max(array.chunks[axis])
        sides.append(max(1, round(own / cs)) * cs)
    blocks = array.rechunk((sides[0], sides[1]) + ((array.shape[2],) if array.ndim == 3 else ()))
    delayed = blocks.to_delayed()
    if array.ndim == 3:
        delayed = delayed[:, :, 0]
    encode = dask.delayed(_encode, pure=True)
    rows = [[encode(b, cs, compressed, indexes) for b in row] for row in delayed]
    chunk_rows = (height - 1) // cs + 1
    chunk_cols = (width - 1) // cs + 1
    client = _client()
    if window is None:
        workers = sum(client.nthreads().values()) if client else os.cpu_count()
        window = max(2, -(-2 * max(1, workers or 1) // len(rows[0])))

    lengths = np.zeros((chunk_rows, chunk_cols), np.uint32)
    truecolor = not indexes
    out = _kro._Output(os.fspath(path))
    try:
        start = out.tell()
        seekable = start >= 0
        if seekable:
            # The index first, filled in at the end, when every length is known.
            head = _kro._kro2_head(width, height, cs, truecolor, compressed, palette, lengths)
            out.write(head)
        else:
            held = []
        top = -1
        j0 = 0
        for row in _rows_of_results(rows, window, client):
            block_rows = row[0][0].shape[0]
            i0 = 0
            for block_lengths, _, block_top in row:
                lengths[j0:j0 + block_rows, i0:i0 + block_lengths.shape[1]] = block_lengths
                i0 += block_lengths.shape[1]
                top = max(top, block_top)
            if seekable:
                for jj in range(block_rows):
                    for _, parts, _ in row:
                        out.write(parts[jj])
            else:
                held.append([parts for _, parts, _ in row])
            j0 += block_rows
        if indexes and top >= len(palette):
            raise ValueError(f"index {top} is past the palette's {len(palette)} entries")
        head = _kro._kro2_head(width, height, cs, truecolor, compressed, palette, lengths)
        if seekable:
            out.seek(start)
            out.write(head)
            out.seek(-1)
        else:
            out.write(head)
            for row in held:
                for jj in range(len(row[0])):
                    for parts in row:
                        out.write(parts[jj])
        out.close()
    except BaseException:
        out.discard()
        raise
