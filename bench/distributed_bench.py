"""corvane.distributed's band distances on 1, 2 and 4 local worker processes
against the core in this one process.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/distributed_bench.py
       [--bands 96] [--rows 1000] [--cols 1000] [--method 1] [--work DIR]

A generated scene (smooth mixtures with noise, uint16) is written as a
GeoTIFF that the workers read with GDAL. The single-process figure is the
whole job on one machine: read, scale to 8 bits, BandDistances on one thread
and on every core. Every distributed matrix is checked against it bit for
bit. One run each; the LocalCluster's start is not timed.
"""

import argparse
import os
import pathlib
import tempfile
import time

import numpy as np


def make_scene(path, bands, rows, cols):
    from osgeo import gdal

    gdal.UseExceptions()
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:rows, 0:cols]
    a, b = np.sin(x / 50.0) + y / rows, np.cos(y / 70.0) * x / cols
    ds = gdal.GetDriverByName("GTiff").Create(
        str(path), cols, rows, bands, gdal.GDT_UInt16, ["INTERLEAVE=BAND", "TILED=YES"]
    )
    for i in range(bands):
        w = i / bands
        band = 20000 + 10000 * (w * a + (1 - w) * b) + rng.normal(0, 300 + 20 * i, (rows, cols))
        ds.GetRasterBand(i + 1).WriteArray(np.clip(band, 0, 65535).astype(np.uint16))
    ds = None


def single_process(path, method, workers):
    from osgeo import gdal

    from corvane import _corvane
    from corvane.distributed import scale_to_8bit

    start = time.perf_counter()
    cube = gdal.Open(str(path)).ReadAsArray().astype(np.float64)
    flat = cube.reshape(cube.shape[0], -1)
    q = np.stack([scale_to_8bit(b, b.min(), b.max()) for b in flat])
    del cube, flat
    read = time.perf_counter() - start
    matrix = _corvane.band_distances(q, method, False, workers)[0]
    return matrix, time.perf_counter() - start, read


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bands", type=int, default=96)
    p.add_argument("--rows", type=int, default=1000)
    p.add_argument("--cols", type=int, default=1000)
    p.add_argument("--method", type=int, default=1)
    p.add_argument("--work", default=None)
    args = p.parse_args()

    import distributed

    from corvane import distributed as cd

    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="corvane-dbench-"))
    work.mkdir(parents=True, exist_ok=True)
    path = work / "scene.tif"
    make_scene(path, args.bands, args.rows, args.cols)
    pixels = args.rows * args.cols
    print(f"scene: {args.bands} bands x {pixels} pixels, method {args.method}, {os.cpu_count()} cores")

    want, t1, read = single_process(path, args.method, 1)
    print(f"| single process, core on 1 thread | {t1:.2f} s | (reading and scaling {read:.2f} s) |")
    _, tall, _ = single_process(path, args.method, 0)
    print(f"| single process, core on every core | {tall:.2f} s | |")
    for n in (1, 2, 4):
        with distributed.LocalCluster(
            n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster, distributed.Client(cluster) as client:
            start = time.perf_counter()
            got = cd.band_distances(str(path), args.method, client)
            elapsed = time.perf_counter() - start
            same = np.array_equal(got.view(np.uint32), want.view(np.uint32))
            print(
                f"| corvane.distributed, {n} worker process{'es' if n > 1 else ''} | {elapsed:.2f} s | "
                f"{elapsed / t1:.2f} x the 1-thread core; bit for bit: {same} |"
            )
            if not same:
                raise SystemExit("the distributed matrix differs from the core's")


if __name__ == "__main__":
    main()
