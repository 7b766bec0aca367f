"""kro.open / read / write_kro2 / write_png: pixels, layout and errors."""

import os
import subprocess
import sys
import threading
import time

import dask
import numpy as np
import pytest

import kro
import kro.dask
from conftest import damage_chunk, png_pixels, tool


def rgba(h, w, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (h, w, 4), dtype=np.uint8)


@pytest.mark.parametrize("chunk,compressed", [(1, True), (7, False), (7, True), (64, True), (1024, False)])
def test_kro2_round_trip_and_regions(tmp_path, chunk, compressed):
    a = rgba(70, 93, chunk)
    a[..., 3][a[..., 3] < 40] = 255  # opaque, translucent and clear pixels
    a[::5, ::3, 3] = 0
    path = str(tmp_path / "a.kro2")
    kro.write_kro2(path, a, chunk=chunk, compressed=compressed)
    img = kro.open(path)
    assert (img.width, img.height, img.chunk, img.kind, img.levels, img.format) == \
        (93, 70, chunk, "truecolor", 1, "kro2")
    assert img.palette is None
    whole = img.read()
    assert whole.shape == (70, 93, 4) and whole.dtype == np.uint8 and whole.flags.c_contiguous
    # Colours exact, alpha to kro's 7 bits: 0 and 255 exact, the rest within one step.
    assert (whole[..., :3] == a[..., :3]).all()
    assert ((whole[..., 3] == 0) == (a[..., 3] == 0)).all()
    assert ((whole[..., 3] == 255) == (a[..., 3] == 255)).all()
    assert np.abs(whole[..., 3].astype(int) - a[..., 3]).max() <= 1
    # Regions across chunk edges and at the picture's edges are its slices.
    for x, y, w, h in [(0, 0, 1, 1), (6, 6, 2, 2), (5, 9, 60, 33), (92, 69, 1, 1), (0, 63, 93, 7)]:
        assert (img.read(x, y, w, h) == whole[y:y + h, x:x + w]).all(), (x, y, w, h)
    assert (img.read(90, 60) == whole[60:, 90:]).all()


def test_alpha_and_colours_are_what_kroImagePng_writes(tmp_path):
    # Every 8-bit alpha value, on colours that make a PNG of colour type 6:
    # the module's reading of a KRO2 equals a plain PNG reader on the PNG
    # the library writes of the same picture.
    a = np.zeros((4, 256, 4), np.uint8)
    a[..., 3] = np.arange(256)
    a[..., 0] = np.arange(256)[::-1]
    a[1, :, 1] = 200
    a[2:, :, :3] = rgba(2, 256, 3)[..., :3]
    kro.write_kro2(str(tmp_path / "a.kro2"), a)
    kro.write_png(str(tmp_path / "a.png"), a)
    from_png = png_pixels((tmp_path / "a.png").read_bytes())
    assert (kro.open(str(tmp_path / "a.kro2")).read() == from_png).all()
    assert (kro.open(str(tmp_path / "a.png")).read() == from_png).all()
    # Writing what was read changes nothing: 7 -> 8 -> 7 is exact.
    kro.write_kro2(str(tmp_path / "b.kro2"), from_png)
    assert (kro.open(str(tmp_path / "b.kro2")).read() == from_png).all()


def test_palette_pictures(tmp_path):
    rng = np.random.default_rng(5)
    palette = rng.integers(0, 256, (256, 4), dtype=np.uint8)
    palette[:, 3] = np.arange(256)
    idx = rng.integers(0, 256, (50, 77), dtype=np.uint8)
    for name, write in [("p.kro2", lambda p: kro.write_kro2(p, idx, chunk=16, palette=palette)),
                        ("p.png", lambda p: kro.write_png(p, idx, palette=palette))]:
        path = str(tmp_path / name)
        write(path)
        img = kro.open(path)
        assert img.kind == "palette" and img.read().dtype == np.uint8
        assert (img.read() == idx).all()
        assert (img.read(3, 4, 10, 20) == idx[4:24, 3:13]).all()
        assert img.palette.shape == (256, 4)
        assert (img.palette[:, :3] == palette[:, :3]).all()
    # Shown as the PNG shows it: entry colours with their alphas as written.
    shown = png_pixels((tmp_path / "p.png").read_bytes())
    img = kro.open(str(tmp_path / "p.kro2"))
    assert (img.palette[img.read()] == shown).all()
    # An RGB palette is opaque.
    kro.write_kro2(str(tmp_path / "q.kro2"), idx % 3, palette=[[1, 2, 3], [4, 5, 6], [7, 8, 9]])
    q = kro.open(str(tmp_path / "q.kro2"))
    assert q.palette.tolist() == [[1, 2, 3, 255], [4, 5, 6, 255], [7, 8, 9, 255]]


def test_rgb_grey_and_strided_arrays(tmp_path):
    a = rgba(40, 30, 9)
    path = str(tmp_path / "a.kro2")
    for array, want in [
        (a[..., :3], np.concatenate([a[..., :3], np.full((40, 30, 1), 255, np.uint8)], axis=2)),
        (a[..., 0], np.stack([a[..., 0]] * 3 + [np.full((40, 30), 255, np.uint8)], axis=2)),
        (a[::-1, ::2], a[::-1, ::2]),                   # negative and stepped strides
        (a.transpose(1, 0, 2), a.transpose(1, 0, 2)),  # not C order
    ]:
        kro.write_kro2(path, array, chunk=8)
        got = kro.open(path).read()
        assert (got[..., :3] == want[..., :3]).all()
        assert ((got[..., 3] == 255) == (want[..., 3] == 255)).all()


def test_files_are_the_tools_own(tmp_path):
    # write_kro2 and write_png make the files enchunk and unchunk make.
    a = rgba(100, 130, 2)
    a[..., 3] = 255
    kro.write_png(str(tmp_path / "a.png"), a)
    subprocess.run([tool("enchunk"), str(tmp_path / "a.png"), str(tmp_path / "tool.kro2"), "32", "2"], check=True)
    kro.write_kro2(str(tmp_path / "a.kro2"), a, chunk=32)
    assert (tmp_path / "tool.kro2").read_bytes() == (tmp_path / "a.kro2").read_bytes()
    subprocess.run([tool("unchunk"), str(tmp_path / "a.kro2"), str(tmp_path / "back.png")], check=True)
    assert (tmp_path / "back.png").read_bytes() == (tmp_path / "a.png").read_bytes()
    # A picture made by kro_make_image reads as its PNG shows it.
    subprocess.run([tool("kro_make_image"), "photo", "300", "200", str(tmp_path / "photo.png")], check=True)
    subprocess.run([tool("enchunk"), str(tmp_path / "photo.png"), str(tmp_path / "photo.kro2"), "64", "2"],
                   check=True)
    assert (kro.open(str(tmp_path / "photo.kro2")).read() ==
            png_pixels((tmp_path / "photo.png").read_bytes())).all()


def test_reads_release_the_gil_and_run_side_by_side(tmp_path):
    a = rgba(2048, 4096, 4)
    path = str(tmp_path / "big.kro2")
    kro.write_kro2(path, a, chunk=64)
    img = kro.open(path)
    whole = img.read()
    # Threads reading regions at once get their own regions.
    results = {}

    def part(k):
        results[k] = img.read(k * 100, k * 50, 700, 900)

    threads = [threading.Thread(target=part, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(8):
        assert (results[k] == whole[k * 50:k * 50 + 900, k * 100:k * 100 + 700]).all()
    # While one thread reads, this one runs: no gap between its steps near
    # a read's own length (a read that held the GIL would be one gap).
    done = threading.Event()
    took = []

    def reader():
        for _ in range(6):
            t0 = time.perf_counter()
            img.read()
            took.append(time.perf_counter() - t0)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        t = threading.Thread(target=reader)
        last, gap = time.perf_counter(), 0.0
        t.start()
        while not done.is_set():
            now = time.perf_counter()
            gap, last = max(gap, now - last), now
        t.join()
    finally:
        sys.setswitchinterval(interval)
    # Held, the longest read would be one gap; released, the gaps are the
    # system's scheduling, well under a read even on a loaded machine.
    assert gap < 0.75 * max(took), (gap, took)


def test_levels(tmp_path):
    # 2x2 blocks of one opaque colour: level 1 is the picture halved exactly.
    half = rgba(40, 50, 11)
    half[..., 3] = 255
    a = half.repeat(2, axis=0).repeat(2, axis=1)
    path = str(tmp_path / "a.kro2")
    kro.write_kro2(path, a, chunk=16)
    kro.add_levels(path)
    img = kro.open(path)
    assert img.levels == 4 and [img.level_shape(l) for l in range(4)] == [(80, 100), (40, 50), (20, 25), (10, 13)]
    assert (img.read(level=1) == half).all() and (img.read(level=0) == a).all()
    assert (img.read(5, 6, 20, 10, level=1) == half[6:16, 5:25]).all()
    with dask.config.set(scheduler="threads"):
        assert (kro.dask.read(path, level=1, block=16).compute() == half).all()
    with pytest.raises(ValueError, match="not inside"):
        img.read(0, 0, 14, 10, level=3)
    with pytest.raises(ValueError, match="level 4 out of range"):
        img.read(level=4)


def test_errors(tmp_path):
    good = str(tmp_path / "good.kro2")
    kro.write_kro2(good, rgba(64, 64), chunk=16)
    img = kro.open(good)
    with pytest.raises(FileNotFoundError):
        kro.open(str(tmp_path / "missing.kro2"))
    with pytest.raises(IsADirectoryError):
        kro.open(str(tmp_path))
    (tmp_path / "text.kro2").write_bytes(b"not a picture at all")
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "short.kro2").write_bytes(open(good, "rb").read()[:30])
    for name in ["text.kro2", "empty.png", "short.kro2"]:
        with pytest.raises(kro.CorruptError):
            kro.open(str(tmp_path / name))
    # A PNG damaged in its last image data: its pixels are checked at open.
    late = tmp_path / "late.png"
    kro.write_png(str(late), np.arange(64 * 64 * 3, dtype=np.uint8).reshape(64, 64, 3))
    data = bytearray(late.read_bytes())
    data[-12 - 4 - 2] ^= 0x55  # before the last IDAT's CRC
    late.write_bytes(bytes(data))
    with pytest.raises(kro.CorruptError):
        kro.open(str(late))
    # Regions not inside the picture, and levels it does not have.
    for x, y, w, h in [(-1, 0, 5, 5), (0, -1, 5, 5), (60, 0, 5, 1), (0, 60, 1, 5), (0, 0, 0, 5), (0, 0, 5, 0),
                       (64, 0, None, None), (0, 0, 2**31, 1)]:
        with pytest.raises(ValueError, match="not inside"):
            img.read(x, y, w, h)
    with pytest.raises(ValueError, match="level"):
        img.read(level=1)
    # Closed, a file reads no more but still tells its size.
    kro.write_png(str(tmp_path / "good.png"), rgba(5, 6))
    for name in ["good.kro2", "good.png"]:
        with kro.open(str(tmp_path / name)) as opened:
            assert not opened.closed and opened.read().shape[:2] == opened.level_shape(0)
        assert opened.closed and opened.levels == 1 and opened.width in (64, 6)
        with pytest.raises(ValueError, match="closed"):
            opened.read()
    # Arrays and palettes that are not pictures.
    for array, error in [(np.zeros((4, 4, 4), np.float32), TypeError), (np.zeros((4, 4, 2), np.uint8), ValueError),
                         (np.zeros((0, 4, 4), np.uint8), ValueError), (np.zeros(4, np.uint8), ValueError)]:
        with pytest.raises(error):
            kro.write_kro2(str(tmp_path / "x.kro2"), array)
    for palette in [np.zeros((0, 4)), np.zeros((3, 2)), np.zeros((257, 3)), [[0, 0, 256]]]:
        with pytest.raises(ValueError, match="palette"):
            kro.write_png(str(tmp_path / "x.png"), np.zeros((4, 4), np.uint8), palette=palette)
    with pytest.raises(ValueError, match="chunk"):
        kro.write_kro2(str(tmp_path / "x.kro2"), rgba(4, 4), chunk=0)
    assert not os.path.exists(tmp_path / "x.kro2") and not os.path.exists(tmp_path / "x.png")
    with pytest.raises(FileNotFoundError):
        kro.write_png(str(tmp_path / "no" / "dir.png"), rgba(4, 4))
    assert isinstance(kro.CorruptError("x"), kro.Error) and isinstance(kro.LimitError("x"), kro.Error)


def test_corrupt_chunk_is_named(tmp_path):
    # Chunk (2, 1) of a 4x3 grid of 16-pixel chunks gets garbage: regions
    # that meet it fail naming it, regions that do not still read.
    a = rgba(48, 64, 8)
    path = str(tmp_path / "bad.kro2")
    kro.write_kro2(path, a, chunk=16)
    damage_chunk(path, 1 * 4 + 2)
    img = kro.open(path)
    with pytest.raises(kro.CorruptError, match=r"chunk \(2, 1\) at pixel \(32, 16\)") as e:
        img.read()
    assert e.value.chunk == (2, 1)
    with pytest.raises(kro.CorruptError) as e:
        img.read(40, 20, 3, 3)
    assert e.value.chunk == (2, 1)
    assert (img.read(0, 0, 32, 48) == kro.open(path).read(0, 0, 32, 48)).all()
    assert (img.read(0, 32, 64, 16)[..., :3] == a[32:, :, :3]).all()


def test_limits_and_memory(tmp_path):
    path = str(tmp_path / "a.kro2")
    kro.write_kro2(path, rgba(256, 256), chunk=64)
    # Under a memory ceiling of 1 KiB nothing decodes: an error, no crash.
    code = ("import kro, sys\n"
            "try:\n"
            "    kro.open(sys.argv[1]).read()\n"
            "except (MemoryError, kro.LimitError) as e:\n"
            "    print(type(e).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code, path], env=dict(os.environ, KRO_MAX_MEMORY="1K"),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() in ("MemoryError", "LimitError"), out
    # The same from code, and back; a region past one read's pixels.
    img = kro.open(path)
    try:
        kro.set_max_memory(1024)
        with pytest.raises(kro.LimitError):
            img.read()
        with pytest.raises(kro.LimitError):
            kro.write_kro2(str(tmp_path / "b.kro2"), rgba(64, 64))
    finally:
        kro.set_max_memory(None)
    assert img.read().shape == (256, 256, 4)
    # An array read is the caller's: it does not hold the ceiling's bytes.
    kept = [img.read() for _ in range(4)]
    try:
        kro.set_max_memory(1 << 20)  # the four arrays alone would fill it
        assert img.read().shape == (256, 256, 4) and len(kept) == 4
    finally:
        kro.set_max_memory(None)
    kro.set_threads(3)
    assert (img.read() == kept[0]).all()
    kro.set_threads(-1)
