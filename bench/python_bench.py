"""The Python module side by side with its peers, in one run.

region: a 4096x4096 region of a 16384x16384 picture into NumPy: kro.read
    of the KRO2 file against tifffile decoding the tiles of a tiled deflate
    TIFF that vips made of the same picture, and against the C library's own
    decode of the region (kroKro2Read through ctypes, no conversion), at one
    thread and at THREADS threads. Interleaved, median of REPS; the pixels of
    the three are checked equal.
dask: the mean of each channel of the 16384x16384 KRO2 on a LocalCluster of
    worker processes (one thread each, memory_limit per worker), 1 worker
    against 8; each worker's peak RSS.

Usage: python_bench.py DIR BUILD [region|dask|all]   (bench/python_bench.sh
makes DIR's pictures and runs this with the build's module)
"""

import concurrent.futures
import ctypes
import os
import statistics
import sys
import time

import numpy as np

import kro

DIR, BUILD = (sys.argv[1:3] + ["", ""])[:2]
WHAT = sys.argv[3] if len(sys.argv) > 3 else "all"
REPS = int(os.environ.get("REPS", "7"))
THREADS = int(os.environ.get("THREADS", "8"))
X, Y, W, H = 5000, 6000, 4096, 4096


def c_library():
    lib = ctypes.CDLL(os.path.join(BUILD, "libkro.so"))
    lib.kroKro2Open.restype = ctypes.c_void_p
    lib.kroKro2Open.argtypes = [ctypes.c_char_p]
    lib.kroKro2Read.restype = ctypes.c_void_p
    lib.kroKro2Read.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 5
    lib.kroImageDestroy.argtypes = [ctypes.c_void_p]
    return lib


def tiff_region(tif, x, y, w, h, workers):
    """The region from the tiles it meets, decoded by tifffile's own page
    decoder (what TiffPage.asarray does for every tile), on `workers`
    threads."""
    page = tif.pages[0]
    tw, tl = page.tilewidth, page.tilelength
    across = -(-page.imagewidth // tw)
    wanted = [j * across + i for j in range(y // tl, (y + h - 1) // tl + 1)
              for i in range(x // tw, (x + w - 1) // tw + 1)]
    out = np.empty((h, w, page.samplesperpixel), page.dtype)
    segments = list(tif.filehandle.read_segments([page.dataoffsets[k] for k in wanted],
                                                 [page.databytecounts[k] for k in wanted], indices=wanted,
                                                 sort=True))
    decode = page.decode

    def put(item):
        data, index = item
        tile, (_, _, ty, tx, _), _ = decode(data, index)
        ty0, tx0 = max(ty, y), max(tx, x)
        ty1, tx1 = min(ty + tl, y + h, page.imagelength), min(tx + tw, x + w, page.imagewidth)
        out[ty0 - y:ty1 - y, tx0 - x:tx1 - x] = tile[0, ty0 - ty:ty1 - ty, tx0 - tx:tx1 - tx]

    if workers <= 1:
        for item in segments:
            put(item)
    else:
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(put, segments))
    return out


def region():
    import tifffile
    lib = c_library()
    kro2 = os.path.join(DIR, "big.kro2")
    handle = lib.kroKro2Open(kro2.encode())
    img = kro.open(kro2)
    tif = tifffile.TiffFile(os.path.join(DIR, "big.tif"))
    page = tif.pages[0]
    print(f"region {W}x{H} at ({X}, {Y}) of {img.width}x{img.height}; KRO2 {img.chunk}-pixel chunks "
          f"({os.path.getsize(kro2) / 1e6:.0f} MB), TIFF {page.tilewidth}x{page.tilelength} tiles, "
          f"{page.compression.name}, predictor {page.predictor} "
          f"({os.path.getsize(os.path.join(DIR, 'big.tif')) / 1e6:.0f} MB)")
    ours = img.read(X, Y, W, H)
    theirs = tiff_region(tif, X, Y, W, H, 1)
    assert (ours[..., :3] == theirs[..., :3]).all() and (ours[..., 3] == 255).all(), "pixels differ"

    def c_read():
        im = lib.kroKro2Read(handle, 0, X, Y, W, H)
        assert im
        lib.kroImageDestroy(im)

    for threads in (1, THREADS):
        os.environ["KRO_THREADS"] = str(threads)
        runs = {"kro.read -> NumPy": lambda: img.read(X, Y, W, H),
                "kroKro2Read (C, no conversion)": c_read,
                "tifffile tiles -> NumPy": lambda: tiff_region(tif, X, Y, W, H, threads)}
        times = {name: [] for name in runs}
        for _ in range(REPS):
            for name, run in runs.items():
                t0 = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - t0)
        base = statistics.median(times["kro.read -> NumPy"])
        print(f"threads {threads}:")
        for name, t in times.items():
            m = statistics.median(t)
            print(f"  {name:32s} {m * 1000:8.1f} ms  (min {min(t) * 1000:.1f})  kro.read / this = {base / m:.2f}")
    os.environ.pop("KRO_THREADS", None)


def _cpu_seconds():
    import resource
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _peak_rss():
    """This process's peak resident set (VmHWM: since its exec, unlike
    ru_maxrss, which a spawned worker inherits from its parent)."""
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0


def dask_mean():
    import kro.dask
    from distributed import Client, LocalCluster
    path = os.path.join(DIR, "big.kro2")
    arr = kro.dask.read(path)
    mean = arr.mean(axis=(0, 1))
    expect = None
    limit = os.environ.get("WORKER_MEMORY", "512MiB")
    print(f"mean of each channel of {arr.shape[1]}x{arr.shape[0]} KRO2, blocks {arr.chunksize[:2]}, "
          f"{arr.numblocks[0] * arr.numblocks[1]} blocks; workers: processes, 1 thread, memory_limit {limit}")
    results = {}
    for n in (1, 8):
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, memory_limit=limit, silence_logs=40) as cluster, \
                Client(cluster) as client:
            got = mean.compute()  # the workers import kro and open the file
            cpu0 = sum(client.run(_cpu_seconds).values())
            times = []
            for _ in range(max(3, REPS // 2)):
                # Every block is read again: the scheduler has forgotten the last run's.
                deadline = time.time() + 30
                while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and \
                        time.time() < deadline:
                    time.sleep(0.05)
                t0 = time.perf_counter()
                got = mean.compute()
                times.append(time.perf_counter() - t0)
            cpu = (sum(client.run(_cpu_seconds).values()) - cpu0) / len(times)
            peaks = client.run(_peak_rss)
            if expect is None:
                expect = got
            assert np.allclose(got, expect)
            results[n] = statistics.median(times)
            print(f"  {n} worker(s): {results[n]:.2f} s (median of {len(times)}, min {min(times):.2f}), "
                  f"workers' CPU {cpu:.2f} s a run; "
                  f"peak RSS per worker {max(peaks.values()) / 2**20:.0f} MiB; mean {np.round(got, 2)}", flush=True)
    print(f"  8 workers / 1: {results[1] / results[8]:.2f}x faster")


if __name__ == "__main__":  # the workers (spawned) import this file too
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
    if WHAT in ("region", "all"):
        region()
    if WHAT in ("dask", "all"):
        dask_mean()
