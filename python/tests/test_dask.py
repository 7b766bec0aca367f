"""kro.dask on a LocalCluster of worker processes (conftest.client)."""

import os

import dask
import dask.array as da
from dask.core import flatten
from dask.optimization import cull
import numpy as np
import pytest

import kro
import kro.dask
from conftest import damage_chunk, same_chunks


def sides(total, step):
    return tuple(min(step, total - at) for at in range(0, total, step))


def picture(h, w, block):
    """A dask array of a picture the workers make, each pixel from its
    position, so that a block in the wrong place shows."""
    def make(block_info=None):
        (y0, y1), (x0, x1), _ = block_info[None]["array-location"]
        y, x = np.mgrid[y0:y1, x0:x1]
        px = np.stack([x & 255, y & 255, (x * 7 + y * 3) & 255, np.where((x + y) % 11 == 0, 0, 255)], axis=2)
        return px.astype(np.uint8)
    return da.map_blocks(make, dtype=np.uint8, chunks=(sides(h, block), sides(w, block), (4,)))


def test_round_trip_4096(client, tmp_path):
    src = picture(4096, 4096, 1024).rechunk((1000, 1500, 4))  # blocks off the chunk grid
    path = str(tmp_path / "a.kro2")
    kro.dask.write(src, path, chunk=128)
    # The file holds the chunks write_kro2 makes of the whole array.
    kro.write_kro2(str(tmp_path / "whole.kro2"), src.compute(), chunk=128)
    same_chunks(open(path, "rb").read(), open(tmp_path / "whole.kro2", "rb").read())
    arr = kro.dask.read(path)
    assert arr.shape == (4096, 4096, 4) and arr.dtype == np.uint8
    assert arr.chunks[0] == (2048, 2048) and arr.chunks[1] == (2048, 2048)
    assert (arr.compute() == src.compute()).all()
    # Small chunks: several to a block, blocks whole chunks.
    small = kro.dask.read(path, block=300)
    assert small.chunks[0][0] == 384 and (small[100:900, 2000:2100].compute() == src[100:900, 2000:2100]).all()


def test_map_blocks_filter_equals_numpy(client, tmp_path):
    path = str(tmp_path / "a.kro2")
    kro.dask.write(picture(1500, 2300, 700), path, chunk=64)
    whole = kro.open(path).read()

    def grey(rgba):
        y = (77 * rgba[..., 0].astype(np.uint16) + 150 * rgba[..., 1] + 29 * rgba[..., 2]) >> 8
        return y.astype(np.uint8)

    arr = kro.dask.read(path, block=512)
    result = arr.map_blocks(grey, drop_axis=2, dtype=np.uint8).compute()
    assert (result == grey(whole)).all()
    # And written back by the workers as a grey picture.
    kro.dask.write(arr.map_blocks(grey, drop_axis=2, dtype=np.uint8), str(tmp_path / "g.kro2"))
    back = kro.open(str(tmp_path / "g.kro2")).read()
    assert (back[..., 0] == grey(whole)).all() and (back[..., 3] == 255).all()


def test_lazy_read_past_2_28_pixels(client, tmp_path):
    # 20480 x 16384 = 335 544 320 pixels, more than one read may hold; its
    # blocks are one colour each (compressed chunks of a few hundred bytes).
    h, w, block = 16384, 20480, 4096

    def tile(block_info=None):
        (y0, y1), (x0, x1), _ = block_info[None]["array-location"]
        out = np.empty((y1 - y0, x1 - x0, 4), np.uint8)
        out[...] = (x0 // block, y0 // block, 99, 255)
        return out

    path = str(tmp_path / "huge.kro2")
    tiles = da.map_blocks(tile, dtype=np.uint8, chunks=(sides(h, block), sides(w, block), (4,)))
    kro.dask.write(tiles, path, chunk=1024)
    assert h * w > kro.MAX_PIXELS and os.path.getsize(path) < 1 << 20
    img = kro.open(path)
    assert (img.width, img.height) == (w, h)
    with pytest.raises(kro.LimitError):
        img.read()
    arr = kro.dask.read(path)
    region = arr[4000:4200, 8100:8300]
    # Only the blocks the region meets are read: four of the 80.
    needed, _ = cull(dict(region.__dask_graph__()), list(flatten(region.__dask_keys__())))
    assert len([k for k in needed if isinstance(k, tuple) and k[0] == arr.name]) == 4
    got = region.compute()
    assert (got[:, :, 2] == 99).all() and (got[:, :, 3] == 255).all()
    assert (got[:96, :, 1] == 0).all() and (got[96:, :, 1] == 1).all()
    assert (got[:, :92, 0] == 1).all() and (got[:, 92:, 0] == 2).all()


def test_errors(client, tmp_path):
    with pytest.raises(FileNotFoundError):
        kro.dask.read(str(tmp_path / "missing.kro2"))
    kro.write_png(str(tmp_path / "a.png"), np.zeros((8, 8, 4), np.uint8))
    with pytest.raises(ValueError, match="KRO2"):
        kro.dask.read(str(tmp_path / "a.png"))
    # A damaged chunk: the worker's exception, with the chunk it names.
    path = str(tmp_path / "bad.kro2")
    kro.write_kro2(path, np.full((256, 256, 4), 255, np.uint8), chunk=64)
    damage_chunk(path, 3 * 4 + 1)
    arr = kro.dask.read(path, block=128)
    assert (arr[:128].compute() == 255).all()
    with pytest.raises(kro.CorruptError, match=r"chunk \(1, 3\)") as e:
        arr.compute()
    assert e.value.chunk == (1, 3)
    # A write that fails leaves the file that stood there, and no other file.
    target = tmp_path / "out.kro2"
    target.write_bytes(b"old")

    def fail(b, block_info=None):
        if block_info[None]["chunk-location"][:2] == (1, 1):
            raise RuntimeError("block failed")
        return b
    with pytest.raises(RuntimeError, match="block failed"):
        kro.dask.write(da.zeros((512, 512, 4), dtype=np.uint8, chunks=256).map_blocks(fail, dtype=np.uint8),
                       str(target))
    with pytest.raises(ValueError, match="palette"):
        kro.dask.write(da.full((64, 64), 5, dtype=np.uint8), str(target), palette=[[0, 0, 0]] * 5)
    assert target.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["a.png", "bad.kro2", "out.kro2"]
    for array, error in [(da.zeros((4, 4, 4), dtype=np.float32), TypeError), (da.zeros((4, 4, 2), dtype=np.uint8), ValueError)]:
        with pytest.raises(error):
            kro.dask.write(array, str(target))


def test_palette_and_local_scheduler(tmp_path):
    # No client: Dask's own scheduler; palette indexes with their palette.
    palette = np.array([[255, 0, 0, 255], [0, 255, 0, 128], [0, 0, 255, 0]], np.uint8)
    idx = (np.arange(300 * 500).reshape(300, 500) % 3).astype(np.uint8)
    path = str(tmp_path / "p.kro2")
    with dask.config.set(scheduler="threads"):
        assert kro.dask._client() is None
        kro.dask.write(da.from_array(idx, chunks=100), path, chunk=32, palette=palette, compressed=False)
        arr = kro.dask.read(path, block=64)
        assert arr.shape == (300, 500) and (arr.compute() == idx).all()
    kro.write_kro2(str(tmp_path / "whole.kro2"), idx, chunk=32, palette=palette, compressed=False)
    same_chunks(open(path, "rb").read(), open(tmp_path / "whole.kro2", "rb").read())
