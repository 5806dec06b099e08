"""Band distances and selections on a Dask distributed cluster.

For scenes too large for one machine's minutes (hundreds of bands over tens of
millions of pixels), and for campaigns of many scenes. The results are those
of :func:`corvane.select_bands` on one machine, bit for bit.

How :func:`band_distances` works:

1. each band's smallest and largest valid sample and the pixels valid in
   every band are Dask reductions over the source, so the 8-bit scaling is
   that of the whole scene;
2. the band pairs are cut into tiles of two blocks of bands; a task streams
   its bands' pixels a chunk of rows at a time, scales them to 8 bits and
   adds them to the joint histograms of its pairs (method 1) and the level
   counts of its bands, all in its own memory, then returns only its pairs'
   distances: no histogram leaves the worker;
3. the distances are gathered into the matrix here.

A task holds the joint counts of its pairs (256 KiB a pair, method 1 only)
and one chunk of its bands (about 17 bytes a sample read: the source's
samples as float64, the valid ones again, and their 8-bit levels). With
``tile_bands = b`` and ``pixel_chunk = c`` pixels its memory stays below
``b * b * 256 KiB + 2 * b * c * 17 bytes`` plus the valid-pixel mask
(1 byte a pixel). By default b and c are chosen so that this is at most a
quarter of a worker thread's share of its memory limit.

Dask's dashboard and ``distributed.progress`` show the tasks; a worker that
dies has its tasks run again elsewhere by Dask, with the same result.
"""

import math
import os
import pathlib
import traceback

import numpy as np

from . import _corvane
from ._options import Options, _integer, _method_number, _nodata, _scaling
from ._selection import _BY_INDEX, Selection, _band_axis, _options

_JOINT_BYTES = 65536 * 4
_SAMPLE_BYTES = 17


def _dask():
    try:
        import dask.array as da
        import distributed
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError(
            "corvane.distributed needs Dask distributed (Debian: python3-distributed python3-dask)"
        ) from e
    return da, distributed


# ---------------------------------------------------------------------------
# Sources


def _gdal_block(path, band, y0, y1):
    from osgeo import gdal

    ds = gdal.Open(os.fspath(path))
    if ds is None:
        raise ValueError(f"GDAL cannot open {path}")
    return ds.GetRasterBand(band + 1).ReadAsArray(0, y0, ds.RasterXSize, y1 - y0)


def _gdal_info(path):
    from osgeo import gdal

    gdal.UseExceptions()
    ds = gdal.Open(os.fspath(path))
    b = ds.GetRasterBand(1)
    dtype = gdal.GetDataTypeName(b.DataType).lower()
    dtype = {"byte": "uint8", "float32": "float32", "float64": "float64"}.get(dtype, dtype)
    nodata = {ds.GetRasterBand(k + 1).GetNoDataValue() for k in range(ds.RasterCount)}
    return ds.RasterCount, ds.RasterYSize, ds.RasterXSize, np.dtype(dtype), nodata


def _gdal_array(path, rows):
    """The file as a lazy (bands, height, width) Dask array read by GDAL on the workers."""
    import dask
    da, _ = _dask()

    bands, height, width, dtype, _ = _gdal_info(path)
    path = os.fspath(path)
    read = dask.delayed(_gdal_block, pure=True)
    per_band = []
    for b in range(bands):
        pieces = [
            da.from_delayed(read(path, b, y, min(height, y + rows)), (min(height, y + rows) - y, width), dtype)
            for y in range(0, height, rows)
        ]
        per_band.append(da.concatenate(pieces, axis=0))
    return da.stack(per_band)


class _Shape:
    """What the band-axis rule reads of an array: its dimensions and shape."""

    def __init__(self, shape):
        self.shape = tuple(int(n) for n in shape)
        self.ndim = len(self.shape)


class _Source:
    """A source as (bands, rows, columns): a Dask array, or a file GDAL opens."""

    def __init__(self, source, band_axis, nodata):
        da, _ = _dask()
        self.path = None
        self.table_rows = None  # a table of samples x bands: its samples
        if isinstance(source, (str, os.PathLike)):
            self.path = os.fspath(source)
            if not pathlib.Path(self.path).exists():
                raise FileNotFoundError(self.path)
            bands, height, width, dtype, file_nodata = _gdal_info(self.path)
            if nodata is None and len(file_nodata) == 1 and None not in file_nodata:
                nodata = file_nodata.pop()
            self.shape = (bands, height, width)
            self.dtype = dtype
            self.array = _gdal_array(self.path, max(1, (1 << 22) // max(1, width)))
        else:
            array = source if isinstance(source, da.Array) else da.from_array(np.asarray(source))
            if array.ndim not in (2, 3):
                raise ValueError(f"expected a cube of 3 dimensions or a table of 2, not {array.ndim}")
            # The rule of corvane.select_bands: a 3-D array says which axis counts its bands.
            band_axis = _band_axis(_Shape(array.shape), band_axis)
            array = da.moveaxis(array, band_axis, 0)
            if array.ndim == 2:
                array = array[:, :, np.newaxis]  # a table: its samples as rows
                self.table_rows = int(array.shape[1])
            if array.dtype.kind not in "uif" or array.dtype == np.float16:
                raise TypeError(f"samples of type {array.dtype} are not taken: use integers or float32/float64")
            self.array = array
            self.shape = tuple(int(s) for s in array.shape)
            self.dtype = array.dtype
        self.nodata = _nodata(nodata)
        if self.nodata is not None and self.dtype == np.float32:
            # As the samples hold it.
            self.nodata = float(np.float32(self.nodata))

    def read(self, bands, y0, y1):
        """Rows y0 .. y1 - 1 of the bands, as float64 (bands, rows, columns)."""
        if self.path is not None:
            return np.stack([_gdal_block(self.path, b, y0, y1) for b in bands]).astype(np.float64)
        block = self.array[list(bands), y0:y1].compute(scheduler="synchronous")
        return np.asarray(block, dtype=np.float64)

    def __getstate__(self):
        state = dict(self.__dict__)
        if self.path is not None:
            state["array"] = None  # the workers read the file themselves
        return state


def _valid(samples, nodata):
    ok = np.isfinite(samples)
    if nodata is not None:
        ok &= samples != nodata
    return ok


def _ranges(source, client, kept, request):
    """Per kept band (low, high) over the pixels valid in every kept band, scaled by the run's rule;
    the mask, its count and the samples that are not numbers."""
    da, _ = _dask()
    if request.scale_mode() == "clip":
        raise ValueError("scale ('clip', low, high) is not available on a cluster: use 'band' or 'global'")
    x = source.array[kept].astype(np.float64)
    ok = da.isfinite(x)
    if source.nodata is not None:
        ok = ok & (x != source.nodata)
    # Kept on the cluster: the tasks take it from there, and a worker lost
    # holding part of it has that part made again.
    valid = client.persist(ok.all(axis=0))
    not_finite = (~da.isfinite(x)).sum()
    low = da.where(valid, x, np.inf).min(axis=(1, 2))
    high = da.where(valid, x, -np.inf).max(axis=(1, 2))
    count, not_finite, low, high = client.compute([valid.sum(), not_finite, low, high], sync=True)
    mask = client.compute(valid)
    count = int(count)
    if count == 0:
        raise ValueError("no pixel is valid in every kept band (each holds no data, NaN or an infinite value in one of them at least)")
    low, high = _corvane.finish_ranges(request, np.asarray(low, np.float64).tolist(), np.asarray(high, np.float64).tolist())
    return np.asarray(low, np.float64), np.asarray(high, np.float64), mask, count, int(not_finite)


# ---------------------------------------------------------------------------
# Tiles


def plan(bands, pixels, width, memory_per_thread, tile_bands=None, pixel_chunk=None, threads=1):
    """(tile_bands, rows per chunk): the tile size and the chunk of rows a task reads at a time.

    A task's memory is kept to a quarter of `memory_per_thread` (see the
    module's notes); there are enough tiles for every thread where the bands allow.
    """
    budget = max(64 << 20, memory_per_thread // 4)
    if tile_bands is None:
        by_memory = int(math.sqrt(budget / 2 / _JOINT_BYTES))
        # k blocks make k (k + 1) / 2 tiles and read the scene about k times:
        # one tile for one thread, else about two tiles a thread.
        k = 1
        while threads > 1 and k * (k + 1) // 2 < 2 * threads:
            k += 1
        by_threads = math.ceil(bands / k)
        tile_bands = max(2, min(bands, by_memory, max(8, by_threads)))
    tile_bands = max(1, _integer(tile_bands, "tile_bands"))
    if pixel_chunk is None:
        left = max(budget - tile_bands * tile_bands * _JOINT_BYTES, 16 << 20)
        pixel_chunk = max(width, left // (2 * tile_bands * _SAMPLE_BYTES))
    pixel_chunk = _integer(pixel_chunk, "pixel_chunk")
    if pixel_chunk < 1:
        raise ValueError(f"pixel_chunk must be 1 or more, not {pixel_chunk}")
    return tile_bands, max(1, pixel_chunk // max(1, width))


def _tile(source, first_block, second_block, rows, valid, low, high, method, pixels):
    """The measures of the pairs of two blocks of bands (one block: its own pairs)."""
    diagonal = second_block is None
    bands = list(first_block) if diagonal else list(first_block) + list(second_block)
    nb = len(bands)
    if diagonal:
        first = [a for a in range(nb) for b in range(a + 1, nb)]
        second = [b for a in range(nb) for b in range(a + 1, nb)]
    else:
        n1 = len(first_block)
        first = [a for a in range(n1) for b in range(n1, nb)]
        second = [b for a in range(n1) for b in range(n1, nb)]
    first = np.asarray(first, np.int32)
    second = np.asarray(second, np.int32)
    joint = np.zeros((len(first) if method == 1 else 0, 65536), np.uint32)
    levels = np.zeros((nb, 256), np.uint64)
    lows, highs = low[bands], high[bands]
    height = source.shape[1]
    for y0 in range(0, height, rows):
        y1 = min(height, y0 + rows)
        mask = valid[y0:y1].ravel()
        if not mask.any():
            continue
        samples = source.read(bands, y0, y1).reshape(nb, -1)
        if not mask.all():
            samples = samples[:, mask]
        q = _corvane.scale_rows(samples, lows, highs)
        del samples
        _corvane.count_tile(q, first, second, joint, levels)
    value, alike, entropy, constant = _corvane.tile_measures(method, pixels, joint, levels, first, second)
    ids = np.asarray(bands, np.int64)
    return ids[first], ids[second], value, alike, ids, entropy, constant


def _same(x):
    return x


def _worker_memory(client):
    info = client.scheduler_info()["workers"]
    if not info:
        raise ValueError("the cluster has no worker")
    per_thread = min((w.get("memory_limit") or (4 << 30)) / max(1, w.get("nthreads", 1)) for w in info.values())
    threads = sum(w.get("nthreads", 1) for w in info.values())
    return int(per_thread), threads


def _measure(source, kept, request, client, tile_bands, pixel_chunk, progress):
    """Every pair's measures over the kept bands (source band indices): (pairs, entropies, alike,
    constant) in their order, their ranges, the valid pixels and the samples that are not numbers."""
    _, distributed = _dask()
    N = len(kept)
    if N < 2:
        raise ValueError("a selection needs 2 bands at least")
    low_kept, high_kept, valid, count, not_finite = _ranges(source, client, kept, request)
    # The tasks index the ranges by source band.
    low = np.zeros(source.shape[0], np.float64)
    high = np.zeros(source.shape[0], np.float64)
    low[kept], high[kept] = low_kept, high_kept
    method = request.method
    _, height, width = source.shape
    per_thread, threads = _worker_memory(client)
    tile_bands, rows = plan(N, count, width, per_thread, tile_bands, pixel_chunk, threads)
    blocks = [kept[b : b + tile_bands] for b in range(0, N, tile_bands)]
    # A task rather than scattered data: a worker that dies holding it has it
    # made again, and each worker fetches it once.
    source_f = client.submit(_same, source)
    futures = []
    for a in range(len(blocks)):
        for b in range(a, len(blocks)):
            if a == b and len(blocks[a]) < 2:
                continue
            second = None if a == b else blocks[b]
            futures.append(
                client.submit(_tile, source_f, blocks[a], second, rows, valid, low, high, method, count)
            )
    if progress:
        distributed.progress(futures)
    position = {band: k for k, band in enumerate(kept)}
    pairs = np.full((N, N), np.nan, np.float32)
    alike = np.zeros((N, N), np.uint8)
    entropies = np.zeros(N, np.float32)
    constant = np.zeros(N, np.uint8)
    for i, j, value, same, ids, entropy, const in client.gather(futures):
        i = np.array([position[int(b)] for b in i], np.intp)
        j = np.array([position[int(b)] for b in j], np.intp)
        ids = np.array([position[int(b)] for b in ids], np.intp)
        pairs[i, j] = value
        pairs[j, i] = value
        alike[i, j] = same
        alike[j, i] = same
        entropies[ids] = entropy
        constant[ids] = const
    return pairs, entropies, alike, constant, low_kept, high_kept, count, not_finite


def _scale_request(scale):
    request = _corvane.Request()
    request.set_scale(*_scaling(scale))
    return request


def band_distances(
    source,
    method,
    client,
    band_axis=None,
    nodata=None,
    scale="band",
    tile_bands=None,
    pixel_chunk=None,
    rate_artefacts=False,
    progress=False,
):
    """The band distance matrix of a scene, computed on a Dask cluster.

    Parameters
    ----------
    source : dask.array.Array, array_like or path
        Bands on `band_axis`; a path is opened with GDAL on every worker (its
        no-data value is taken when all bands share one and `nodata` is None).
        A Dask array is evaluated inside each task, a chunk of rows at a time:
        best made lazily from storage the workers can read.
    method : {'mi', 'kl', 1, 2}
    client : distributed.Client
    nodata : float, optional
        Samples of this value (and NaN or infinite ones) are not data; only
        pixels valid in every band take part, as in :func:`corvane.select_bands`.
    scale : {'band', 'global'}
        The 8-bit scaling, over the valid pixels.
    tile_bands, pixel_chunk : int, optional
        Bands a side of a tile, and pixels a task reads at a time (rounded to
        whole rows); chosen from the band count, the pixel count and the
        workers' memory when not given (see the module's notes for the bound).
    rate_artefacts : bool, default False
        Rate method 2's false zeros and method 1's pairs without a number at
        1, as the selection does.
    progress : bool, default False
        Show ``distributed.progress`` while the tasks run.

    Returns
    -------
    numpy.ndarray of float32, bands x bands
        What the core computes on one machine for the same 8-bit bands.
    """
    method = _method_number(method)
    src = _Source(source, band_axis, nodata)
    request = _scale_request(scale)
    request.method = method
    pairs, entropies, alike, constant, *_ = _measure(
        src, list(range(src.shape[0])), request, client, tile_bands, pixel_chunk, progress
    )
    matrix, _, _ = _corvane.distances_measured(method, pairs, entropies, alike, constant, bool(rate_artefacts))
    return matrix


def select_bands(
    source,
    n_bands,
    client,
    method="mi",
    levels_from=None,
    band_axis=None,
    scale="band",
    nodata=None,
    exclude=None,
    exclude_wavelengths=None,
    keep_constant=False,
    on_identical="fold",
    wavelengths=None,
    wavelength_unit="",
    tile_bands=None,
    pixel_chunk=None,
    progress=False,
    screen_noisy=False,
    options=None,
):
    """:func:`corvane.select_bands` with the distances measured on a Dask cluster.

    The options are those of :func:`corvane.select_bands` (:class:`corvane.Options`).
    The plan of the bands, the screens (constant bands left out, redundant ones
    folded, artefacts rated apart), the merge loop and the record are those of
    :func:`corvane.select_bands`, run here on the measures the workers
    return, so bands, levels, distances and linkage are the same for the same
    data and options. Bands are not screened for low signal here (the
    estimate's statistics are not gathered from the workers): the answer is
    that of ``corvane.select_bands(..., screen_noisy=False)``. The source and
    the cluster options are those of :func:`band_distances`. Returns a
    :class:`corvane.Selection`.
    """
    src = _Source(source, band_axis, nodata)
    bands, height, width = src.shape
    opts = _options(options, method, scale, nodata if nodata is not None else src.nodata, exclude,
                    exclude_wavelengths, keep_constant, on_identical, screen_noisy)
    request = opts.request(bands, n_bands, levels_from, wavelengths, wavelength_unit,
                           "corvane.distributed.select_bands", _BY_INDEX)
    kept = list(_corvane.kept_bands(request, width, height, bands))
    pairs, entropies, alike, constant, low, high, count, not_finite = _measure(
        src, kept, request, client, tile_bands, pixel_chunk, progress
    )
    run = _corvane.select_measured(
        request, width, height, bands, pairs, entropies, alike, constant, low.tolist(), high.tolist(),
        count, not_finite,
    )
    return Selection(run, bands, (height, width) if src.table_rows is None else (src.table_rows,),
                     wavelengths, _integer(n_bands, "n_bands"))


# ---------------------------------------------------------------------------
# Many scenes


def _select_one(source, n_bands, out_dir, options):
    """One scene on one worker: corvane.select_bands (a path read as corvane-cube reads it), its run
    folder written."""
    from ._selection import select_bands as local_select

    selection = local_select(source, n_bands, **options)
    if out_dir is not None:
        selection.save(out_dir, overwrite=True)
    return {"bands": selection.bands, "levels": selection.levels, "out_dir": None if out_dir is None else os.fspath(out_dir)}


def select_many(sources, n_bands, client, out_dirs=None, progress=False, **options):
    """One selection per scene, each an independent task on the cluster.

    Parameters
    ----------
    sources : sequence of paths or arrays
        A path is read with GDAL by the worker that runs its task (its bands
        first); an array is sent to it.
    n_bands : int
    client : distributed.Client
    out_dirs : sequence of paths, optional
        Where each scene's run folder is written (as
        :meth:`corvane.Selection.save` writes it); None writes none.
    **options
        Passed to :func:`corvane.select_bands` (method, nodata, scale, ...).

    Returns
    -------
    list of dict
        One per scene, in order: ``{'ok': True, 'bands', 'levels', 'out_dir'}``
        or, for a scene that failed, ``{'ok': False, 'error': message,
        'traceback': text}``; a failure does not stop the other scenes.
    """
    _, distributed = _dask()
    sources = list(sources)
    if out_dirs is None:
        out_dirs = [None] * len(sources)
    out_dirs = list(out_dirs)
    if len(out_dirs) != len(sources):
        raise ValueError(f"{len(out_dirs)} out_dirs for {len(sources)} sources")
    futures = [
        client.submit(_select_one, s, n_bands, d, options, pure=False) for s, d in zip(sources, out_dirs)
    ]
    if progress:
        distributed.progress(futures)
    results = []
    for f in futures:
        try:
            r = f.result()
            r["ok"] = True
        except Exception as e:  # one scene's failure, reported beside the others
            r = {"ok": False, "error": f"{type(e).__name__}: {e}", "traceback": "".join(traceback.format_exception(e))}
        results.append(r)
    return results
