"""Band selections on a Dask distributed cluster, with the answer of
:func:`corvane.select_bands` on one machine, bit for bit.

For scenes too large for one machine's minutes (hundreds of bands over tens of
millions of pixels), and for campaigns of many scenes. :func:`select_bands`
takes the options of :func:`corvane.select_bands` (the one
:class:`corvane.Options`) and gives its :class:`corvane.Selection`: the same
plan of the bands, screens (the noisy-band screen too), distances,
clustering and run record (fingerprint included), which ``save()`` writes as
the run folder that ``corvane-cube subset`` and ``python3 -m corvane report``
take.

How a selection is measured, each step a set of tasks that call the run's own
compiled code:

1. rows: a task reads a slab of rows of every band and returns what Select's
   first pass finds in them (the pixels valid in every band read, each band's
   range and row sums, the rows' digests for the fingerprint); one task
   combines the slabs in row order;
2. bands: a task reads a block of the bands read, each band whole, and
   scales it to 8 bits over the valid pixels (clip scaling takes each band's
   percentiles here), with its statistics (mean, percentiles, 8-bit levels,
   signal to noise); the 8-bit block stays on its worker;
3. the screens run here on the statistics, and a task measures the pairs of
   the bands left of a block, or across two blocks, with the core's kernels
   on one thread; only the measures come back, and the run layer clusters
   them here.

Sources: a path that GDAL opens on every worker (read as ``corvane-cube``
reads it); an array over a memory-mapped file (``numpy.load(...,
mmap_mode='r')``, ``numpy.memmap``, or ``dask.array.from_array`` of one),
which the workers map themselves by its path and offset; a Dask array,
persisted or not, or an xarray DataArray backed by one; an array in memory,
sent to the workers a slab of rows at a time. A Dask array is computed twice
(in slabs of rows, then in blocks of bands): persist it first where computing
it costs much.

A worker that dies has its tasks run again elsewhere by Dask, with the same
result.
"""

import dataclasses
import math
import mmap
import os

import numpy as np

from . import _corvane
from ._options import Options, _integer, _is_path, _method_number, _path_bytes, _path_text
from ._progress import progress_callback
from ._selection import (
    _BY_INDEX,
    _BY_INDEX_AND_NUMBER,
    Selection,
    _band_axis,
    _beyond_exact,
    _check_exact,
    _is_xarray,
    _options,
    _stood_back_warning,
    _without_mask,
    _xarray_bands,
)

__all__ = ["band_distances", "select_bands", "select_many"]

# A task's raw samples (a Dask array's slab or block, materialised whole) are
# kept below this share of its worker thread's memory.
_MEMORY_SHARE = 4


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
# What a worker opens: cubes and mapped files, once per process.

_OPENED = {}


def _opened(key, make):
    value = _OPENED.get(key)
    if value is None:
        if len(_OPENED) >= 16:
            _OPENED.clear()
        value = _OPENED[key] = make()
    return value


def _native(array):
    return array if array.dtype.isnative else array.astype(array.dtype.newbyteorder("="))


def _piece(origin):
    """What a task reads: a cube file, an array over a mapped file, or the array it was given."""
    if not isinstance(origin, tuple):
        array = np.asarray(origin)
        # Rebuilt from Dask's frames, it may lie unaligned: read so, it is read sample by sample.
        return array if array.flags.aligned else array.copy()
    if origin[0] == "cube":
        path = origin[1]
        st = os.stat(path)
        return _opened(("cube", path, st.st_mtime_ns, st.st_size), lambda: _corvane.CubeFile(_path_bytes(path)))
    _, filename, position, shape, strides, dtype = origin
    st = os.stat(filename)
    raw = _opened(("file", filename, st.st_mtime_ns, st.st_size), lambda: np.memmap(filename, np.uint8, "r"))
    return np.ndarray(shape, np.dtype(dtype), buffer=raw, offset=position, strides=strides)


def _rows_task(origin, numbers, nodata, y, rows):
    source = _piece(origin)
    if isinstance(source, np.ndarray) and not source.dtype.isnative:
        source, y = _native(source[:, y:y + rows]), 0
    return _corvane.measure_rows(source, numbers, nodata, y, rows)


def _combine_task(scaling, *pieces):
    return _corvane.combine_rows(list(pieces), *scaling)


def _totals(combined):
    """What the run needs of the rows combined, without the mask."""
    _, _, _, valid_pixels, not_finite, fingerprint = combined
    return valid_pixels, not_finite, fingerprint


def _take_bands(slab, indices):
    return np.ascontiguousarray(slab[indices])


def _bands_task(origin, numbers, nodata, scaling, combined, positions):
    if isinstance(origin, list):  # pieces of the block's rows, top to bottom
        origin = np.concatenate(origin, axis=1) if len(origin) > 1 else origin[0]
    source = _piece(origin)
    if isinstance(source, np.ndarray) and not source.dtype.isnative:
        source = _native(source[[n - 1 for n in numbers]])
        numbers = list(range(1, len(numbers) + 1))
    valid, ranges, sums, valid_pixels, _, _ = combined
    block, ranges, stats, levels = _corvane.quantize_bands(
        source, numbers, nodata, *scaling, [ranges[k] for k in positions], [sums[k] for k in positions], valid,
        valid_pixels)
    return _Block(block), ranges, stats, levels


# Sent between workers, a block of 8-bit bands goes through Dask's
# compression (lz4 where installed), which on such bands takes several times
# the transfer it saves, and which Dask's serialisers have no way to turn off
# for one object. So a block travels XORed with a fixed pseudo-random key, in
# which lz4 finds nothing to compress; the key's period is past lz4's reach.
_KEY_BYTES = 1 << 16
_KEY = []


def _masked(bands):
    """The bytes of `bands` XORed with the key (the same in every process): masked, or unmasked."""
    if not _KEY:
        _KEY.append(np.random.default_rng(0x436F7276).integers(0, 256, _KEY_BYTES, dtype=np.uint8))
    key = _KEY[0]
    flat = np.ascontiguousarray(bands).reshape(-1)
    out = np.empty_like(flat)
    whole = flat.size - flat.size % _KEY_BYTES
    np.bitwise_xor(flat[:whole].reshape(-1, _KEY_BYTES), key, out=out[:whole].reshape(-1, _KEY_BYTES))
    np.bitwise_xor(flat[whole:], key[:flat.size - whole], out=out[whole:])
    return out.reshape(bands.shape)


class _Block:
    """A block of 8-bit bands (bands x valid pixels), kept on its worker for the measuring tasks."""

    def __init__(self, bands):
        self.bands = bands

    def __reduce__(self):
        return _unmasked, (_masked(self.bands),)


def _unmasked(masked):
    return _Block(_masked(masked))


def _figures(quantized):
    """The ranges, statistics and level counts of a block, without its 8-bit bands."""
    return quantized[1:]


def _measure_task(first, first_rows, second, second_rows, method):
    return _corvane.measure_bands(first[0].bands, first_rows, None if second is None else second[0].bands, second_rows,
                                  method)


# ---------------------------------------------------------------------------
# Sources


class _Shape:
    """What the band-axis rule reads of an array: its dimensions and shape."""

    def __init__(self, shape):
        self.shape = tuple(int(n) for n in shape)
        self.ndim = len(self.shape)


def _check_type(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind not in "uif" or dtype == np.float16:
        raise TypeError(f"samples of type {dtype} are not taken: use integers or float32/float64")


def _mapping(view):
    """(file, offset of the first sample, shape, strides, type) of an array over a memory-mapped
    file, or None."""
    if not isinstance(view, np.memmap) or getattr(view, "_mmap", None) is None or not view.filename:
        return None
    base = np.frombuffer(view._mmap, np.uint8).__array_interface__["data"][0]
    start = view.offset - view.offset % mmap.ALLOCATIONGRANULARITY
    position = view.__array_interface__["data"][0] - base + start
    return ("mapped", os.fspath(view.filename), int(position), tuple(view.shape), tuple(view.strides),
            view.dtype.str)


def _mapped_dask(array):
    """The memory-mapped array a Dask array was made from by dask.array.from_array, or None."""
    graph = array.__dask_graph__()
    layers = getattr(graph, "layers", {})
    original = "original-" + array.name
    if set(layers) != {original, array.name}:
        return None
    values = list(dict(layers[original]).values())
    if len(values) == 1 and isinstance(values[0], np.memmap) and values[0].shape == array.shape \
            and values[0].dtype == array.dtype:
        return values[0]
    return None


def _described(path):
    """A cube's description and the rows of its blocks."""
    cube = _corvane.CubeFile(_path_bytes(path))
    return cube.description, cube.block_rows


class _Source:
    """A source as the tasks read it: a cube by path, an array over a mapped file, a Dask array or
    an array in memory, as (bands, rows, columns); and what the run is told of it."""

    def __init__(self, source, band_axis, wavelengths, wavelength_unit):
        da, _ = _dask()
        self.path = None
        self.wavelengths = None
        self.unit = str(wavelength_unit or "")
        self.row_multiple = 1
        self.description = None
        self.masked = None  # a Dask array of masked chunks, as given
        if _is_path(source):
            if wavelengths is not None or wavelength_unit:
                raise ValueError("a cube given by its file brings its own wavelengths: give them with an array")
            self.kind = "cube"
            self.path = _path_text(source)
            return
        if _is_xarray(source):
            _, axis, wavelengths, unit = _xarray_bands(source, band_axis, wavelengths, wavelength_unit)
            self.unit = str(unit or "")
            array = source.data
        else:
            source = source if isinstance(source, da.Array) else _without_mask(source)
            array = source if isinstance(source, (da.Array, np.ndarray)) else np.asarray(source)
        if isinstance(array, da.Array) and isinstance(array._meta, np.ma.MaskedArray):
            # A chunk read by np.asarray would drop its mask: NaN where it masks, lazily.
            _check_type(array.dtype)
            self.masked = array
            to = array.dtype.newbyteorder("=") if array.dtype.kind == "f" else \
                np.float32 if array.dtype.itemsize <= 2 else np.float64
            array = da.ma.filled(array.astype(to), np.nan)
        if array.ndim not in (2, 3):
            raise ValueError(
                f"expected a cube of 3 dimensions or a table of 2 (pixels x bands), not an array of {array.ndim}"
            )
        if not _is_xarray(source):
            axis = _band_axis(_Shape(array.shape), band_axis)
        _check_type(array.dtype)
        if isinstance(array, da.Array):
            array = _mapped_dask(array) if _mapped_dask(array) is not None else array
        if isinstance(array, da.Array):
            view = da.moveaxis(array, axis, 0)
            self.kind = "dask"
        else:
            view = np.moveaxis(array, axis, 0)
            self.kind = "memory"
        self.spatial = tuple(int(s) for s in view.shape[1:])
        if view.ndim == 2:
            view = view[:, np.newaxis, :]  # a table: one row of pixels
        self.array = view
        self.mapping = _mapping(view) if self.kind == "memory" else None
        if self.mapping is not None:
            self.kind = "mapped"
        self.bands, self.height, self.width = (int(s) for s in view.shape)
        self.dtype = np.dtype(view.dtype)
        if wavelengths is not None:
            self.wavelengths = np.asarray(wavelengths, dtype=float).ravel()
            if self.wavelengths.size != self.bands:
                raise ValueError(f"wavelengths gives {self.wavelengths.size} values for {self.bands} bands")

    def open(self, client):
        """A cube's description, from the file here or, where this machine cannot see it, on a worker."""
        if self.kind != "cube" or self.description is not None:
            return
        if os.path.exists(self.path):
            self.description, self.row_multiple = _described(self.path)
        else:
            self.description, self.row_multiple = client.submit(_described, self.path, pure=False).result()
        d = self.description
        self.bands, self.height, self.width = d.bands, d.height, d.width
        self.spatial = (d.height, d.width)
        self.unit = d.unit
        known = d.wavelengths
        if any(w is not None for w in known):
            self.wavelengths = np.array([np.nan if w is None else w for w in known], dtype=float)

    def describe(self, request):
        if self.kind == "cube":
            return self.description
        return _corvane.describe_array(self.dtype, self.bands, self.height, self.width, request)


# ---------------------------------------------------------------------------
# The tasks


def _workers(client):
    """{worker address: threads} and the memory a worker thread has."""
    info = client.scheduler_info()["workers"]
    if not info:
        raise ValueError("the cluster has no worker")
    per_thread = min((w.get("memory_limit") or (4 << 30)) / max(1, w.get("nthreads", 1)) for w in info.values())
    return {a: max(1, w.get("nthreads", 1)) for a, w in sorted(info.items())}, int(per_thread)


def _placed(tasks, holders, threads):
    """A worker for each measuring task (its two blocks and its cost), so that the workers' shares
    of the cost come out even and each fetches few blocks: the costliest tasks first, each to the
    worker holding most of its blocks among those its cost leaves within their share."""
    load = {w: 0.0 for w in threads}
    has = {w: set() for w in threads}
    for block, w in holders.items():
        if w in has:
            has[w].add(block)
    share = sum(cost for _, _, cost in tasks) / sum(threads.values())
    placed = [None] * len(tasks)
    for t in sorted(range(len(tasks)), key=lambda t: -tasks[t][2]):
        i, j, cost = tasks[t]
        after = {w: (load[w] + cost) / threads[w] for w in threads}
        within = [w for w in threads if after[w] <= 1.05 * share] or [min(threads, key=after.get)]
        w = min(within, key=lambda w: (len({i, j} - has[w]), after[w]))
        load[w] += cost
        has[w] |= {i, j}
        placed[t] = w
    return placed


def _cuts(count, pieces, multiple=1):
    """`count` items cut into about `pieces` runs of whole multiples of `multiple`: (start, end) pairs."""
    step = max(1, math.ceil(count / max(1, pieces)))
    step = multiple * math.ceil(step / multiple)
    return [(a, min(count, a + step)) for a in range(0, count, step)]


def _follow(futures, callback, phase):
    """Waits for the futures, telling the callback how many are done."""
    _, distributed = _dask()
    if callback is None:
        distributed.wait(futures)
        return
    total = len(futures)
    callback(phase, 0, total)
    for done, _ in enumerate(distributed.as_completed(futures), 1):
        callback(phase, done, total)


class _Measures:
    """The figures and measures of the bands a run reads, from the cluster's tasks."""

    def __init__(self, src, request, numbers, nodata, client, block_bands, slab_rows, callback):
        self.src, self.client = src, client
        self.numbers, self.nodata = list(numbers), list(nodata)
        self.method = request.method
        self.scaling = tuple(request.scaling)
        self.callback = callback
        self.threads, memory = _workers(client)
        threads = sum(self.threads.values())
        n, height, width = len(self.numbers), src.height, src.width
        raw = src.dtype.itemsize if src.kind != "cube" else 8
        budget = max(64 << 20, memory // _MEMORY_SHARE)
        # Rows: a slab or two a thread, each read once; a whole Dask slab fits the budget.
        if slab_rows is None:
            pieces = 2 * threads if threads > 1 else 1
            if src.kind in ("dask", "memory"):
                pieces = max(pieces, math.ceil(src.bands * height * width * raw / budget))
            self.slabs = _cuts(height, pieces, src.row_multiple)
        else:
            size = _integer(slab_rows, "slab_rows")
            if size < 1:
                raise ValueError(f"slab_rows must be 1 or more, not {size}")
            self.slabs = _cuts(height, math.ceil(height / size), 1)
        # Bands: blocks of about equal size, two a thread, so that the pairs of
        # two blocks (and of one) spread over the threads; a block's 8-bit
        # bands (and a Dask block's samples) fit the budget.
        if block_bands is None:
            blocks = 1 if threads == 1 else min(2 * threads, max(1, n // 2))
            per_band = height * width * (1 + (raw if src.kind in ("dask", "memory") else 0))
            blocks = min(max(blocks, math.ceil(n * per_band / budget)), n)
        else:
            size = _integer(block_bands, "block_bands")
            if size < 1:
                raise ValueError(f"block_bands must be 1 or more, not {size}")
            blocks = math.ceil(n / size)
        self.blocks = [(a, b) for a, b in _cuts(n, blocks)]
        self.futures = []

    def _submit(self, *args, **kwargs):
        f = self.client.submit(*args, pure=False, **kwargs)
        self.futures.append(f)
        return f

    def read(self):
        """Steps 1 and 2: (ranges, statistics, valid pixels, samples not finite, fingerprint)."""
        src, client = self.src, self.client
        if src.kind in ("cube", "mapped"):
            origin = ("cube", src.path) if src.kind == "cube" else src.mapping
            slab_inputs = [origin] * len(self.slabs)
            block_inputs = [origin] * len(self.blocks)
            rows_at = [y0 for y0, _ in self.slabs]
            block_numbers = [self.numbers[a:b] for a, b in self.blocks]
        else:
            if src.kind == "memory":
                # Keys of their own: keys by content would be those of an earlier run of the same samples,
                # whose release can cancel these.
                slab_inputs = client.scatter([np.ascontiguousarray(src.array[:, y0:y1]) for y0, y1 in self.slabs],
                                             hash=False)
                block_inputs = [
                    [self._submit(_take_bands, s, [k - 1 for k in self.numbers[a:b]]) for s in slab_inputs]
                    for a, b in self.blocks
                ]
            else:
                x = src.array
                pieces = [x[:, y0:y1] for y0, y1 in self.slabs]
                pieces += [x[[k - 1 for k in self.numbers[a:b]]] for a, b in self.blocks]
                computed = client.compute(pieces)
                slab_inputs, block_inputs = computed[:len(self.slabs)], computed[len(self.slabs):]
            self.futures += list(slab_inputs)
            rows_at = [0] * len(self.slabs)
            block_numbers = [list(range(1, b - a + 1)) for a, b in self.blocks]
        rows = [
            self._submit(_rows_task, s, self.numbers, self.nodata, y, y1 - y0)
            for s, y, (y0, y1) in zip(slab_inputs, rows_at, self.slabs)
        ]
        combined = self._submit(_combine_task, self.scaling, *rows)
        totals = self._submit(_totals, combined)
        # Spread over the threads: else they would gather where the mask is.
        slots = [w for w, n in self.threads.items() for _ in range(n)]
        placed = src.kind in ("cube", "mapped")
        self.quantized = [
            self._submit(_bands_task, s, numbers, self.nodata[a:b], self.scaling, combined, list(range(a, b)),
                         **({"workers": [slots[k % len(slots)]], "allow_other_workers": True} if placed else {}))
            for k, (s, numbers, (a, b)) in enumerate(zip(block_inputs, block_numbers, self.blocks))
        ]
        figures = [self._submit(_figures, q) for q in self.quantized]
        _follow(rows + self.quantized, self.callback, "reading")
        valid_pixels, not_finite, fingerprint = totals.result()
        ranges, stats, levels = [], [], []
        for r, s, counts in client.gather(figures):
            ranges += r
            stats += s
            levels.append(counts)
        self.valid_pixels = valid_pixels
        self.levels = np.concatenate(levels)
        # The slabs and the mask are done with: dropped, they are let go.
        self.futures = list(self.quantized)
        return ranges, stats, valid_pixels, not_finite, fingerprint

    def measure(self, left):
        """Step 3: the measures of the bands at positions `left` (ascending) of those read:
        (pairs, entropies, alike, constant) over them."""
        if self.method == 2:
            # Method 2 measures a pair by its bands' level counts alone.
            return _corvane.measures_of_levels(2, self.valid_pixels, self.levels[left])
        L = len(left)
        index = {k: i for i, k in enumerate(left)}
        # The bands left of each block: their rows in it and their places among those left.
        rows = [[k - a for k in left if a <= k < b] for a, b in self.blocks]
        places = [[index[k] for k in left if a <= k < b] for a, b in self.blocks]
        work = []
        for i in range(len(self.blocks)):
            for j in range(i, len(self.blocks)):
                if i == j and len(rows[i]) < 2 or i != j and (not rows[i] or not rows[j]):
                    continue
                # A pair costs about as much as counting a band's levels twice.
                pairs = len(rows[i]) * (len(rows[i]) - 1) // 2 if i == j else len(rows[i]) * len(rows[j])
                work.append((i, j, pairs + 2 * len(rows[i] + (rows[j] if i != j else []))))
        where = self.client.who_has(self.quantized)
        holders = {k: next(iter(where.get(q.key, ())), None) for k, q in enumerate(self.quantized)}
        placed = _placed(work, holders, self.threads)
        tasks = []
        # Those whose blocks are all at hand first, while the others' blocks come.
        for (i, j, _), w in sorted(zip(work, placed), key=lambda t: {holders[t[0][0]], holders[t[0][1]]} != {t[1]}):
            f = self._submit(_measure_task, self.quantized[i], rows[i], None if i == j else self.quantized[j],
                             rows[j] if i != j else [], self.method, workers=[w], allow_other_workers=True)
            tasks.append((f, places[i] if i == j else places[i] + places[j], -1 if i == j else len(rows[i])))
        _follow([f for f, _, _ in tasks], self.callback, "measuring")
        pairs = np.full((L, L), np.nan, np.float32)
        alike = np.zeros((L, L), np.uint8)
        entropies = np.zeros(L if self.method == 1 else 0, np.float32)
        constant = np.zeros(L, np.uint8)
        for (p, e, a, c), (_, ids, split) in zip(self.client.gather([f for f, _, _ in tasks]), tasks):
            ids = np.asarray(ids, np.intp)
            if split < 0:
                i, j = np.triu_indices(len(ids), 1)
                pairs[ids[i], ids[j]] = p[i, j]
                alike[ids[i], ids[j]] = a[i, j]
            else:
                block = np.ix_(ids[:split], ids[split:])
                pairs[block] = p[:split, split:]
                alike[block] = a[:split, split:]
            constant[ids] = c
            if self.method == 1:
                entropies[ids] = e
        return pairs, entropies, alike, constant

    def cancel(self):
        self.client.cancel(self.futures)


def _check_exact_source(src, nodata, client):
    """ValueError where an array of 64-bit integers holds samples float64 cannot hold exactly, as
    corvane.select_bands refuses them; a Dask array's checked on the cluster."""
    masked = src.masked
    if masked is not None and masked.dtype.kind in "iu" and masked.dtype.itemsize == 8:
        da, _ = _dask()
        beyond = _beyond_exact(da.ma.getdata(masked), None) & ~da.ma.getmaskarray(masked)
        if client.compute(beyond.any()).result():
            raise ValueError("the array holds samples beyond 2^53, where float64 (which 64-bit integers are read "
                             "as) cannot tell neighbouring integers apart: subtract an offset from the samples first")
    if src.kind == "cube" or src.dtype.kind not in "iu" or src.dtype.itemsize < 8:
        return
    if src.kind != "dask":
        return _check_exact(src.array, nodata)
    beyond = client.compute(_beyond_exact(src.array, nodata).any(axis=(1, 2))).result()
    if beyond.any():
        band = int(np.flatnonzero(beyond)[0])
        _check_exact(client.compute(src.array[band : band + 1]).result(), nodata, band)


def _measured(src, request, client, block_bands, slab_rows, progress, screened=True):
    """(description, the figures of the bands read, the bands measured and their measures)."""
    src.open(client)
    _check_exact_source(src, request.nodata, client)
    description = src.describe(request)
    _, numbers, nodata = description.read(request)
    with progress_callback(progress) as callback:
        m = _Measures(src, request, numbers, nodata, client, block_bands, slab_rows, callback)
        try:
            ranges, stats, valid_pixels, not_finite, fingerprint = m.read()
            if screened:
                left = _corvane.bands_to_measure(request, description, ranges, stats, valid_pixels, not_finite)
            else:
                if valid_pixels == 0:
                    raise ValueError("no pixel is valid in every band (each holds no data, NaN or an infinite "
                                     "value in one of them at least)")
                left = list(range(len(numbers)))
            measures = m.measure(list(left))
        except BaseException:
            # Ctrl-C or a failure: nothing of the run goes on.
            m.cancel()
            raise
    return description, (ranges, stats, valid_pixels, not_finite, fingerprint), measures


def band_distances(source, method, client, band_axis=None, nodata=None, scale="band", block_bands=None,
                   slab_rows=None, rate_artefacts=False, progress=False):
    """The band distance matrix of a scene, computed on a Dask cluster.

    Parameters
    ----------
    source : path, dask.array.Array, xarray.DataArray or array
        See the module's notes; bands on `band_axis` (a path's and a
        DataArray's are known).
    method : {'mi', 'kl', 1, 2}
    client : distributed.Client
    nodata : float, optional
        Samples of this value (and NaN or infinite ones) are not data; only
        pixels valid in every band take part, as in :func:`corvane.select_bands`.
    scale : {'band', 'global'} or ('clip', low, high)
        The 8-bit scaling, over the valid pixels.
    block_bands, slab_rows : int, optional
        Bands a block holds (a task measures a block's pairs or those across
        two blocks), and rows a reading task reads; by default from the
        threads and the memory of the workers.
    rate_artefacts : bool, default False
        Rate method 2's false zeros and method 1's pairs without a number at
        1, as the selection does.
    progress : bool or callable, default False
        As in :func:`corvane.select_bands`.

    Returns
    -------
    numpy.ndarray of float32, bands x bands
        Over the bands a run reads (all of an array's; a cube's bad-band list
        leaves its bands out): what the core computes on one machine for the
        same 8-bit bands.
    """
    method = _method_number(method)
    src = _Source(source, band_axis, None, "")
    opts = _options(None, method, scale, nodata, None, None, False, "fold", False)
    src.open(client)
    request = opts.request(src.bands, 1, None, None, "", "corvane.distributed.band_distances", _BY_INDEX)
    _, _, (pairs, entropies, alike, constant) = _measured(src, request, client, block_bands, slab_rows, progress,
                                                          screened=False)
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
    progress=False,
    screen_noisy="auto",
    spread=None,
    weak_snr=None,
    joint_share=None,
    options=None,
    block_bands=None,
    slab_rows=None,
):
    """:func:`corvane.select_bands`, its bands measured on a Dask cluster.

    The options and their defaults are those of :func:`corvane.select_bands`
    (the noisy-band screen too), and so is the answer, bit for bit: bands,
    levels, distances, linkage, statistics and the run record (its
    fingerprint computed on the workers as on one machine; its program is
    ``corvane (Python, distributed)``).

    Parameters
    ----------
    source : path, dask.array.Array, xarray.DataArray or array
        See the module's notes. A path is any raster GDAL opens on every
        worker (and here, or on a worker where this machine cannot see it,
        for its description).
    n_bands, method, levels_from, band_axis, scale, nodata, exclude, exclude_wavelengths, keep_constant,
    on_identical, wavelengths, wavelength_unit, screen_noisy, spread, weak_snr, joint_share, options
        As in :func:`corvane.select_bands`.
    client : distributed.Client
    progress : bool or callable, default False
        True: a bar on a terminal, a line per 10 % in a log, for the reading
        and for the measuring; a callable is called as ``progress(phase,
        done, total)`` with the tasks done.
    block_bands, slab_rows : int, optional
        As in :func:`band_distances`.

    Returns
    -------
    Selection
    """
    src = _Source(source, band_axis, wavelengths, wavelength_unit)
    src.open(client)
    opts = _options(options, method, scale, nodata, exclude, exclude_wavelengths, keep_constant, on_identical,
                    screen_noisy, spread, weak_snr, joint_share)
    by_path = src.kind == "cube"
    request = opts.request(src.bands, n_bands, levels_from, None if by_path else src.wavelengths, src.unit,
                           "corvane.distributed.select_bands", _BY_INDEX_AND_NUMBER if by_path else _BY_INDEX)
    if by_path:
        request.call = request.call[:1] + [_path_bytes(src.path)] + request.call[1:]
    description, figures, measures = _measured(src, request, client, block_bands, slab_rows, progress)
    ranges, stats, valid_pixels, not_finite, fingerprint = figures
    run = _corvane.select_measured(request, description, *measures, ranges, stats, valid_pixels, not_finite,
                                   fingerprint)
    selection = Selection(run, src.bands, src.spatial, src.wavelengths, _integer(n_bands, "n_bands"))
    _stood_back_warning(selection, 3)
    return selection


# ---------------------------------------------------------------------------
# Many scenes


def _select_one(source, n_bands, out_dir, options):
    """One scene on one worker: corvane.select_bands on the worker's threads, its run folder written."""
    import distributed

    from ._selection import select_bands as local_select

    threads = max(1, int(getattr(distributed.get_worker(), "nthreads", 1) or 1))
    selection = local_select(source, n_bands, workers=threads, **options)
    if out_dir is not None:
        selection.save(out_dir, overwrite=True)
    return selection


def _check_options_of_many(n_bands, options):
    """What select_bands would refuse whatever the scene, refused before any task starts: one
    bad keyword would otherwise come back as the failure of every scene."""
    import inspect

    from ._selection import select_bands as local_select

    parameters = inspect.signature(local_select).parameters
    for name in options:
        if name not in parameters or name in ("cube", "n_bands", "workers", "progress"):
            raise TypeError(f"select_many() got an unexpected keyword argument {name!r}")
    _integer(n_bands, "n_bands")
    names = [f.name for f in dataclasses.fields(Options)]
    _options(options.get("options"), **{n: options.get(n, parameters[n].default) for n in names})


def select_many(sources, n_bands, client, out_dirs=None, progress=False, **options):
    """One selection per scene, each a task of its own on the cluster.

    Parameters
    ----------
    sources : sequence of paths or arrays
        A path is read with GDAL by the worker that runs its task; an array
        is sent to it.
    n_bands : int
    client : distributed.Client
    out_dirs : sequence of paths, optional
        Where each scene's run folder is written (as
        :meth:`corvane.Selection.save` writes it, replacing an earlier run's);
        None writes none.
    progress : bool or callable, default False
        As in :func:`select_bands`, over the scenes.
    **options
        Passed to :func:`corvane.select_bands` (method, nodata, scale, ...).

    Returns
    -------
    list
        One entry per scene, in order: its :class:`corvane.Selection`, or
        for a scene that failed the exception it raised (its message says
        why; ``traceback.format_exception(e)`` shows where); a failure does
        not stop the other scenes.
    """
    _check_options_of_many(n_bands, options)
    sources = list(sources)
    if out_dirs is None:
        out_dirs = [None] * len(sources)
    out_dirs = [None if d is None else os.fspath(d) for d in out_dirs]
    if len(out_dirs) != len(sources):
        raise ValueError(f"{len(out_dirs)} out_dirs for {len(sources)} sources")
    futures = [
        client.submit(_select_one, s, n_bands, d, options, pure=False) for s, d in zip(sources, out_dirs)
    ]
    with progress_callback(progress) as callback:
        _follow(futures, callback, "scenes")
    results = []
    for f in futures:
        if f.status == "error":
            results.append(f.exception())
        else:
            results.append(f.result())
    return results

