"""quantize, select_bands and the Selection they give; what users hold, as the run takes it."""

import html
import json
import numbers
import os
import warnings

import numpy as np

from . import _corvane
from ._options import (
    Options,
    _band_indices,
    _MOST_LEVELS,
    _integer,
    _is_path,
    _level_count,
    _path_bytes,
    _path_text,
    _method_number,
    _noise_screen,
    _nodata,
    _scaling,
)
from ._progress import progress_callback

__all__ = ["Options", "Selection", "load_selection", "quantize", "select_bands"]

# Dimension names that count bands, as xarray users name them.
_BAND_DIMS = ("band", "bands", "wavelength", "wavelengths", "wl", "channel", "channels")
# How the run's messages name bands: by index; by index with the cube's own number.
_BY_INDEX, _BY_INDEX_AND_NUMBER = 1, 2


def _workers(workers):
    if workers is None:
        return 0
    workers = _integer(workers, "workers")
    if workers < 1:
        raise ValueError(f"workers must be 1 or more (None: every core), not {workers}")
    # The compiled part takes a C int, and never runs more threads than it has tasks.
    return min(workers, _MOST_LEVELS)


class _Input:
    """A cube as the run takes it: a (bands, height, width) view of an array, or a path GDAL
    opens; the shape of its pixels, what is known of its bands, and how to give results back."""

    def __init__(self):
        self.path = None
        self.view = None
        self.spatial = ()
        self.bands = 0
        self.band_axis = 0  # of the array as given
        self.wavelengths = None
        self.unit = ""
        self.xarray = None  # (the DataArray, its band dimension) for results shaped as it is


def _is_xarray(cube):
    return type(cube).__module__.startswith("xarray") and hasattr(cube, "dims") and hasattr(cube, "coords")


def _is_spectral(cube):
    return type(cube).__module__.startswith("spectral") and hasattr(cube, "bands") and hasattr(cube, "shape")


# Beyond 2^53, float64 (which the run reads 64-bit integers as) no longer holds every integer.
_EXACT = 2**53


def _without_mask(array):
    """A masked array's samples, those it masks as NaN (no data, as NaN always is); other inputs
    as they are. np.asarray alone would drop the mask and take the masked samples as data."""
    if isinstance(getattr(array, "_meta", None), np.ma.MaskedArray) and hasattr(array, "compute"):
        array = array.compute()  # a Dask array of masked chunks, whose np.asarray drops their masks
    if not isinstance(array, np.ma.MaskedArray):
        return array
    data, mask = np.ma.getdata(array), np.ma.getmaskarray(array)
    if not mask.any():
        return data
    if data.dtype.kind not in "uif" or data.dtype == np.float16:
        return data  # refused by its type, as unmasked
    if data.dtype.kind in "iu":
        beyond = _beyond_exact(data, None) & ~mask
        if beyond.any():
            raise _inexact(data[beyond].flat[0], "the array")
        # Floats that hold every integer of the type.
        data = data.astype(np.float32 if data.dtype.itemsize <= 2 else np.float64)
    else:
        data = data.astype(data.dtype.newbyteorder("="), copy=True)
    data[mask] = np.nan
    return data


def _beyond_exact(band, nodata):
    """Where a band's samples lie beyond 2^53, no-data samples aside (an array of bool)."""
    beyond = band > _EXACT
    if band.dtype.kind == "i":
        beyond |= band < -_EXACT
    if nodata is not None:
        beyond &= band.astype(np.float64) != nodata
    return beyond


def _check_exact(view, nodata=None, first=0):
    """ValueError where a (bands, ...) array of 64-bit integers (its bands from index `first`) holds
    samples beyond 2^53 (other than `nodata`): read as float64, neighbouring values there are one
    value, and a band of them looks constant. Checked a band at a time."""
    if view.dtype.kind not in "iu" or view.dtype.itemsize < 8:
        return
    for b in range(view.shape[0]):
        beyond = _beyond_exact(view[b], nodata)
        if beyond.any():
            raise _inexact(view[b][beyond].flat[0], f"band index {first + b}")


def _inexact(value, where):
    return ValueError(
        f"{where} holds {value}, beyond 2^53, where float64 (which 64-bit integers are read as) cannot "
        "tell neighbouring integers apart: subtract an offset from the samples first"
    )


def _array(array):
    array = np.asarray(_without_mask(array))
    if array.dtype.kind == "b" or array.dtype.kind not in "uif" or array.dtype.itemsize < 1:
        raise TypeError(f"samples of type {array.dtype} are not taken: use integers or float32/float64")
    if array.dtype == np.float16:
        raise TypeError("samples of type float16 are not taken: use float32")
    if array.ndim not in (2, 3):
        raise ValueError(
            f"expected a cube of 3 dimensions or a table of 2 (pixels x bands), not an array of {array.ndim}"
        )
    return array


def _band_axis(array, band_axis, dims=None, bands=None):
    """The axis of `array` that counts its bands. A 3-D array is never read on a guessed axis:
    without band_axis, only where its shape leaves no doubt (one end axis alone could hold the
    bands, or alone holds the `bands` expected)."""
    if band_axis is None:
        if array.ndim == 2:
            return 1  # pixels x bands, as scikit-learn holds them
        first, last = array.shape[0], array.shape[-1]
        if bands is not None and (first == bands) != (last == bands):
            return 0 if first == bands else 2
        if (first < 2) != (last < 2):
            return 2 if first < 2 else 0
        named = f" (its dimensions: {', '.join(map(str, dims))})" if dims else ""
        raise ValueError(
            f"an array of shape {array.shape}{named} does not say which axis counts its bands: pass "
            "band_axis=0 for (bands, rows, columns), as GDAL's ReadAsArray() and rasterio's read() give "
            "it, or band_axis=-1 for (rows, columns, bands), as Spectral Python and most .mat files do"
        )
    band_axis = _integer(band_axis, "band_axis")
    if not -array.ndim <= band_axis < array.ndim:
        raise ValueError(f"band_axis {band_axis} is out of range for an array of {array.ndim} dimensions")
    return band_axis % array.ndim


def _check_as_its_file(image, path):
    """ValueError where an image Spectral Python loaded (an ImageArray, read from its file as the
    file says it is) no longer holds its file's samples: the changes made in memory would be
    ignored."""
    samples, _ = _corvane.read_cube(_path_bytes(path))
    held = np.asarray(image)
    same = held.shape == samples.shape[1:] + samples.shape[:1]
    for b in range(samples.shape[0] if same else 0):
        # As the image was loaded: in its own type (float32 by default).
        if not np.array_equal(samples[b].astype(held.dtype), held[..., b], equal_nan=held.dtype.kind == "f"):
            same = False
            break
    if not same:
        raise ValueError(
            f"this Spectral Python image is no longer the file it was loaded from ({path}): its file would be "
            "read, not the samples changed in memory; pass numpy.asarray(image) with band_axis=-1 to select on them"
        )


def _xarray_bands(cube, band_axis, wavelengths, wavelength_unit):
    """A DataArray's band dimension and its axis (named by band_axis, or found by name), and its
    wavelengths and their unit from its coordinate unless given: (dim, axis, wavelengths, unit)."""
    dims = [str(d) for d in cube.dims]
    if isinstance(band_axis, str):
        if band_axis not in dims:
            raise ValueError(f"band_axis {band_axis!r} is not a dimension of the DataArray ({', '.join(dims)})")
        dim = band_axis
    elif band_axis is None:
        named = [d for d in dims if d.lower() in _BAND_DIMS]
        if len(named) != 1:
            raise ValueError(
                f"the DataArray's dimensions ({', '.join(dims)}) do not say which counts its bands: "
                "pass band_axis= its name"
            )
        dim = named[0]
    else:
        axis = _integer(band_axis, "band_axis")
        if not -len(dims) <= axis < len(dims):
            raise ValueError(f"band_axis {axis} is out of range for a DataArray of {len(dims)} dimensions")
        dim = dims[axis % len(dims)]
    if wavelengths is None:
        coordinate = None
        for name in ("wavelength", "wavelengths", "wl"):
            if name in cube.coords and cube.coords[name].dims == (dim,):
                coordinate = cube.coords[name]
        if coordinate is None and dim in cube.coords and np.asarray(cube.coords[dim]).dtype.kind in "if" \
                and dim.lower().startswith("wav"):
            coordinate = cube.coords[dim]
        if coordinate is not None:
            wavelengths = np.asarray(coordinate, dtype=float)
            wavelength_unit = wavelength_unit or str(coordinate.attrs.get("units", ""))
    return dim, dims.index(dim), wavelengths, wavelength_unit


def _input(cube, band_axis=None, wavelengths=None, wavelength_unit=""):
    """What the user holds as the run takes it: a path, a Spectral Python image, an xarray
    DataArray, or an array (2-D pixels x bands, or 3-D with band_axis)."""
    got = _Input()
    if _is_path(cube):
        got.path = _path_text(cube)
    elif _is_spectral(cube) and getattr(cube, "filename", None) and os.path.exists(cube.filename):
        # A file Spectral Python opened: read as corvane-cube reads it.
        got.path = cube.filename
        got.band_axis = 2  # as Spectral Python holds it: (rows, columns, bands)
        if isinstance(cube, np.ndarray):
            _check_as_its_file(cube, got.path)
    if got.path is not None:
        if not os.path.exists(got.path):
            raise FileNotFoundError(f"{got.path}: no such file")
        if wavelengths is not None or wavelength_unit:
            raise ValueError("a cube given by its file brings its own wavelengths: give them with an array")
        info = _corvane.describe_cube(_path_bytes(got.path))
        got.bands = info["bands"]
        got.spatial = (info["height"], info["width"])
        known = info["wavelengths"]
        if any(w is not None for w in known):
            got.wavelengths = np.array([np.nan if w is None else w for w in known], dtype=float)
        got.unit = info["unit"]
        return got
    if _is_spectral(cube):
        centers = getattr(cube.bands, "centers", None)
        if wavelengths is None and centers is not None:
            wavelengths, wavelength_unit = centers, wavelength_unit or (cube.bands.band_unit or "")
        array = _array(cube.load() if hasattr(cube, "load") else cube)
        axis = 2 if band_axis is None else _band_axis(array, band_axis)
    elif _is_xarray(cube):
        dim, axis, wavelengths, wavelength_unit = _xarray_bands(cube, band_axis, wavelengths, wavelength_unit)
        array = _array(cube.values)
        got.xarray = (cube, dim)
    else:
        array = _array(cube)
        axis = _band_axis(array, band_axis)
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    view = np.moveaxis(array, axis, 0)
    got.spatial = view.shape[1:]
    got.view = view[:, np.newaxis, :] if view.ndim == 2 else view
    got.bands = view.shape[0]
    got.band_axis = axis
    if wavelengths is not None:
        got.wavelengths = np.asarray(wavelengths, dtype=float).ravel()
        if got.wavelengths.size != got.bands:
            raise ValueError(f"wavelengths gives {got.wavelengths.size} values for {got.bands} bands")
    got.unit = str(wavelength_unit or "")
    return got


def cube_view(cube, band_axis=None, bands=None):
    """A cube as a (bands, height, width) view and the shape of its pixels: an array (on
    `band_axis`, or the axis that alone holds `bands` bands), a DataArray, a Spectral Python
    image, or a path read whole."""
    if _is_path(cube) or (_is_spectral(cube) and getattr(cube, "filename", None)):
        array, _ = _corvane.read_cube(_path_bytes(_input(cube).path))
        return array, array.shape[1:]
    if bands is not None and band_axis is None and not _is_xarray(cube) and not _is_spectral(cube):
        band_axis = _band_axis(_array(cube), None, bands=bands)
    got = _input(cube, band_axis)
    return got.view, got.spatial


_as_cube = cube_view


def quantize(cube, band_axis=None, scale="band", nodata=None, workers=None):
    """The 8-bit bands of a cube and its valid pixels, as ``corvane-cube split`` writes them.

    Parameters
    ----------
    cube : array_like or xarray.DataArray
        A cube of 3 dimensions or a table of pixels x bands, of any integer
        type, float32 or float64; a masked array's masked samples are no data.
    band_axis : int or str, optional
        The axis that counts the bands: needed for a 3-D array (0 for
        GDAL's (bands, rows, columns), -1 for (rows, columns, bands)); a
        table has its bands last; a DataArray's is found by name.
    scale : {'band', 'global'} or ('clip', low, high)
        Each band over its own range, all bands over their joint range, or
        each band between two percentiles of its samples.
    nodata : float, optional
        Samples of this value are not data; NaN and infinite ones never are.
    workers : int, optional
        Threads to use; default every core this process may use.

    Returns
    -------
    bands : numpy.ndarray of uint8
        The shape of ``cube``: each band scaled to 0..255 over its valid
        samples; samples that are not data are 0.
    valid : numpy.ndarray of bool
        The shape of the pixels: True where every band holds data.

    Examples
    --------
    >>> cube = np.arange(24, dtype=np.uint16).reshape(2, 3, 4)
    >>> bands, valid = quantize(cube, band_axis=-1)
    >>> bands[..., 0]
    array([[  0,  51, 102],
           [153, 204, 255]], dtype=uint8)
    """
    got = _input(cube, band_axis)
    if got.view is None:
        raise TypeError("quantize takes an array; read the file first (corvane.select_bands takes its path)")
    mode, low, high = _scaling(scale)
    _check_exact(got.view, _nodata(nodata))
    block, valid, _ = _corvane.quantize(got.view, mode, low, high, _nodata(nodata), _workers(workers), None)
    block = block.reshape((block.shape[0],) + got.spatial)
    return np.moveaxis(block, 0, got.band_axis), valid.reshape(got.spatial).astype(bool, copy=False)


def _options(options, method, scale, nodata, exclude, exclude_wavelengths, keep_constant, on_identical,
             screen_noisy, spread=None, weak_snr=None, joint_share=None):
    """The Options of a call: `options` when given, with the keywords that differ from their defaults."""
    given = dict(method=method, scale=scale, nodata=nodata, exclude=exclude,
                 exclude_wavelengths=exclude_wavelengths, keep_constant=keep_constant,
                 on_identical=on_identical, screen_noisy=screen_noisy, spread=spread, weak_snr=weak_snr,
                 joint_share=joint_share)
    if options is None:
        return Options(**given)
    if not isinstance(options, Options):
        raise TypeError(f"options must be a corvane.Options, not {type(options).__name__}")
    defaults = Options()
    changes = {k: v for k, v in given.items() if not _same(v, getattr(defaults, k))}
    return options.replace(**changes) if changes else options


def _same(a, b):
    try:
        return type(a) is type(b) and bool(a == b)
    except (TypeError, ValueError):
        return False


def _runs(indices):
    """Sorted indices as (first, last) runs of consecutive ones."""
    runs = []
    for b in indices:
        if runs and b == runs[-1][1] + 1:
            runs[-1][1] = b
        else:
            runs.append([b, b])
    return [tuple(r) for r in runs]


def _stood_back_warning(selection, stacklevel):
    """The warning for a run whose default screen for low signal had to stand back."""
    if not selection.screen_stood_back:
        return
    unscreened = [int(b) for b in selection.kept if b not in selection.excluded]
    ranges = []
    for first, last in _runs(unscreened):
        ranges.append(str(first) if first == last else f"{first}-{last}")
    warnings.warn(
        "the screen for low signal stood back: its estimate reads neighbouring pixels, and most bands "
        "look like noise to it, as a table of shuffled pixels or a scene without spatial structure does; "
        f"band indices {', '.join(ranges)} went unscreened. "
        "Select on the cube itself (BandSelector(selection=corvane.select_bands(cube, ...)) in a "
        "pipeline), or pass screen_noisy=True or False to decide",
        UserWarning,
        stacklevel=stacklevel,
    )


def select_bands(
    cube,
    n_bands,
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
    workers=None,
    progress=False,
    screen_noisy="auto",
    spread=None,
    weak_snr=None,
    joint_share=None,
    options=None,
):
    """Select `n_bands` representative bands of a cube.

    The run is that of ``corvane-cube select``, with its defaults: pixels
    that are not data in some kept band take no part (NaN never is data);
    constant bands are left out, then bands of too little signal (method 1);
    a band redundant with an earlier one is folded into it; the bands left
    are clustered with Ward's linkage and each cluster keeps one band.

    Parameters
    ----------
    cube : array_like, xarray.DataArray, path or Spectral Python image
        An array: a table of pixels x bands (as scikit-learn holds them), or
        a cube of 3 dimensions with `band_axis`; any integer type, float32 or
        float64, any layout (read where it lies); a masked array's masked
        samples are no data; 64-bit integers beyond 2^53, which float64
        cannot hold, are refused. A DataArray: its band
        dimension found by name (band, wavelength, ...) and its wavelengths
        by its coordinate. A path: any raster GDAL opens, read as
        ``corvane-cube`` reads it (wavelengths, FWHM, the bad-band list and
        no-data from the file). A Spectral Python image of a file: that file
        (one loaded into memory is refused once its samples are changed).
    n_bands : int
        The bands to select (the last level of the clustering). To choose
        it, score a run over a range of levels with :func:`corvane.evaluate`
        (``levels_from=30, n_bands=5``, then ``k=[5, 10, 15, 20, 30]``: with
        labels, the accuracy of classifiers; without, how well the chosen
        bands predict the others) and take the smallest k past which the
        curve flattens.
    method : {'mi', 'kl', 1, 2}, default 'mi'
        'mi' (1): distances from the mutual information of the bands' grey
        levels; 'kl' (2): the symmetric Kullback-Leibler divergence of their
        histograms. For 10 bands or more use method 1: measured with its
        defaults, it is ahead of method 2 in 10 to 12 of the 16 scenes and
        classifiers at each k, and from 15 bands level with ISSC, the best of
        the published methods, on average; for about 5 bands method 2, which
        was ahead of method 1 in 11 of the 16 (the README's tables).
    levels_from : int, optional
        The first level recorded (default `n_bands`): every level from it
        down to `n_bands` is kept in :attr:`Selection.levels`.
    band_axis : int or str, optional
        The axis that counts the bands. A 3-D array needs it (0 for GDAL's
        and rasterio's (bands, rows, columns), -1 for (rows, columns,
        bands)); a table has them last; a DataArray may name its dimension.
    scale, nodata, exclude, exclude_wavelengths, keep_constant, on_identical, screen_noisy, spread, weak_snr,
    joint_share
        How the selection is made: see :class:`Options`, which holds them
        all (`options`).
    wavelengths : array_like of float, optional
        One per band (NaN where unknown), for an array; shown beside band
        indices and taken by `exclude_wavelengths`.
    wavelength_unit : str, optional
        Their unit, e.g. 'nm'.
    workers : int, optional
        Threads to use; default every core this process may use.
    progress : bool or callable, default False
        True: a bar on a terminal, a line per 10 % in a log. A callable is
        called as ``progress(phase, done, total)``.
    options : Options, optional
        The options in one object; keywords given beside it that differ from
        their defaults change it.

    Returns
    -------
    Selection
        Bands are indices from 0 into the bands given, everywhere in it.

    Raises
    ------
    ValueError
        Bad options, or a cube the selection cannot be made on.
    TypeError
        Samples of a type that is not taken.
    FileNotFoundError
        A path that is not there.
    KeyboardInterrupt
        Ctrl-C: the run ends within about a tenth of a second.

    Warns
    -----
    UserWarning
        When the default screen for low signal had to stand back (a table of
        shuffled pixels has no neighbours to read noise from).
    RuntimeWarning
        When the clustering stopped above `n_bands`.
    """
    got = _input(cube, band_axis, wavelengths, wavelength_unit)
    opts = _options(options, method, scale, nodata, exclude, exclude_wavelengths, keep_constant,
                    on_identical, screen_noisy, spread, weak_snr, joint_share)
    if got.view is not None:
        _check_exact(got.view, _nodata(opts.nodata))
    request = opts.request(got.bands, n_bands, levels_from, None if got.path else got.wavelengths, got.unit,
                           "corvane.select_bands", _BY_INDEX_AND_NUMBER if got.path else _BY_INDEX)
    with progress_callback(progress) as callback:
        if got.path is not None:
            request.call = request.call[:1] + [_path_bytes(got.path)] + request.call[1:]
            run = _corvane.select_path(_path_bytes(got.path), request, _workers(workers), callback)
        else:
            run = _corvane.select(got.view, request, _workers(workers), callback)
    selection = Selection(run, got.bands, got.spatial, got.wavelengths, _integer(n_bands, "n_bands"))
    selection._source = got
    _stood_back_warning(selection, 3)
    return selection


def load_selection(folder):
    """The selection of a run folder (``corvane-cube select`` or :meth:`Selection.save`).

    It is the selection that wrote the folder, made again from its record
    and distances (the entropies and the notes are not kept in a folder): it
    can be clustered again (:meth:`Selection.at`) and saved elsewhere. Bands
    are indices from 0, as in every Selection; the folder's files number
    them from 1.
    """
    folder = _path_text(folder)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"{folder}: no such folder")
    for name in ("selection.json", "distances.npy", "bands.csv"):
        if not os.path.exists(os.path.join(folder, name)):
            raise FileNotFoundError(f"{folder} is not a run folder: {name} is missing")
    run = _corvane.read_run_folder(os.fsencode(folder))  # bytes: a folder name need not be UTF-8
    run.numbering = _BY_INDEX_AND_NUMBER
    record = json.loads(run.record)
    wavelengths = [b.get("wavelength") for b in record["bands"]]
    wavelengths = None if all(w is None for w in wavelengths) else [np.nan if w is None else w for w in wavelengths]
    return Selection(run, len(record["bands"]), (record["cube"]["height"], record["cube"]["width"]), wavelengths,
                     record["levels"]["kfin"], warn=False)


def _spectrum(stats):
    """{'mean', 'p5', 'p95'} arrays over the input bands (NaN where none), or None."""
    if all(s is None for s in stats):
        return None
    table = np.array([(np.nan,) * 3 if s is None else s[:3] for s in stats], dtype=float)
    return {"mean": table[:, 0], "p5": table[:, 1], "p95": table[:, 2]}


def _signal(stats):
    """Each input band's signal-to-noise ratio (NaN where not read) and 8-bit levels (0)."""
    snr = np.array([np.nan if s is None else s[3] for s in stats], dtype=float)
    levels = np.array([0 if s is None else s[4] for s in stats], dtype=np.intp)
    return snr, levels


def _selection_from(run, n_input, spatial, wavelengths, n_bands):
    """A pickled Selection made again."""
    return Selection(run, n_input, spatial, wavelengths, n_bands, warn=False)


class Selection:
    """What a band selection found.

    Band numbers are input band indices (0-based) throughout.

    Attributes
    ----------
    bands : numpy.ndarray of int
        The bands selected at level `n_bands`, ascending (after an early
        stop, those of the last level reached).
    levels : dict of int to numpy.ndarray
        Every level reached -> its bands, ascending.
    method : int
        1 (mutual information) or 2 (histogram divergence).
    kept : numpy.ndarray of int
        The bands not excluded (by `exclude`), in order.
    clustered : numpy.ndarray of int
        The bands that were clustered: the rows of `distances` and the leaves
        of `linkage`.
    folded : dict of int to int
        A folded band -> the band it was folded into.
    excluded : dict of int to str
        A band left out -> why ('exclude', 'constant').
    distances : numpy.ndarray of float32
        The band distance matrix over `clustered`.
    entropies : numpy.ndarray of float32
        Method 1: the entropy of each band of `clustered` (empty for method 2).
    linkage : numpy.ndarray of float64 or None
        The merge tree in SciPy's format over `clustered` (None when the tree
        could not be completed).
    valid_pixels : int
        The pixels valid in every kept band, the only ones that took part.
    wavelengths : numpy.ndarray or None
    stopped_early : bool
        The clustering stopped before `n_bands` (see `stop`).
    stop : dict or None
        Where and why it stopped: level, bands (the pair, or None), distance,
        reason ('too close' or 'no distance left') and message.
    re_rated : list of tuple
        Band pairs the measure could not tell apart for want of shared grey
        levels (or information), rated as far apart as any.
    notes : list of str
        What the run has to say about the bands it left out or folded.
    spectrum : dict or None
        'mean', 'p5' and 'p95' of each band over the valid pixels (NaN for a
        band left out); the percentiles are read off the band's 8-bit levels.
    snr : numpy.ndarray of float
        Each band's signal-to-noise ratio over the valid pixels: its standard
        deviation against the noise read off the differences of neighbouring
        pixels (infinite where no noise shows; NaN for a band not read).
    distinct_levels : numpy.ndarray of int
        How many 8-bit levels each band takes (0 for a band not read).
    weak : numpy.ndarray of bool
        Per input band: too little signal to represent a cluster well (an
        SNR below `weak_below`, or fewer than 16 levels). All False where the
        ratios say nothing of noise.
    weak_chosen : numpy.ndarray of int
        The weak bands among `bands`; a UserWarning names them.
    weak_below : float or None
        The SNR below which a band is weak: min(weak_snr, max(half the median, sqrt 2)).
    weak_left_out : bool
        Whether weak bands were kept from representing clusters.
    spread : float
        The weight the bands' places in the spectrum had in the clustering.
    joint_share : float
        The share of each cluster's most central bands its representative
        was chosen among, together with the others' (0: each on its own).
    record : dict
        The run record, as selection.json holds it.
    wavelength_unit : str
    levels_from : int
    """

    def __init__(self, run, n_input, spatial, wavelengths, n_bands, warn=True):
        self._run = run
        self._source = None
        self.n_input = n_input
        self.spatial_shape = tuple(spatial)
        self.n_bands = n_bands
        self.method = run.method
        self.record = json.loads(run.record)
        self.levels_from = self.record["levels"]["kini"]
        self.wavelength_unit = self.record["unit"]
        self.wavelengths = None if wavelengths is None else np.asarray(wavelengths, dtype=float).ravel()
        kept = np.asarray(run.kept, dtype=np.intp)
        self.kept = kept
        self.clustered = kept[np.asarray(run.clustered, dtype=np.intp)] if run.clustered else np.empty(0, np.intp)
        self.folded = {}
        self.excluded = {}
        for b, status in enumerate(run.statuses):
            if status.startswith("excluded: "):
                self.excluded[b] = status[len("excluded: "):].lstrip("-")
        for k, into in enumerate(run.folded_into):
            if into >= 0:
                self.folded[int(kept[k])] = int(kept[into])
        # level -> (representatives, representative of each input band or -1)
        self._clusters = {}
        for level, (reps, member_of) in run.levels.items():
            of = np.full(n_input, -1, dtype=np.intp)
            for k, rep in enumerate(member_of):
                if rep >= 0:
                    of[kept[k]] = kept[rep]
            self._clusters[level] = (kept[np.asarray(reps, dtype=np.intp)], of)
        self.distances = run.distances
        self.entropies = run.entropies
        self.linkage = run.linkage if run.tree_complete else None
        self.valid_pixels = run.valid_pixels
        self.re_rated = [(int(kept[a]), int(kept[b])) for a, b in run.re_rated]
        self.notes = list(run.notes)
        self.fingerprint = run.fingerprint
        self.spectrum = _spectrum(run.stats)
        self.snr, self.distinct_levels = _signal(run.stats)
        stop = run.stop
        self.stop = None
        if stop is not None:
            level, first, second, distance, reason = stop
            self.stop = {
                "level": level,
                "bands": None if first < 0 else (int(kept[first]), int(kept[second])),
                "distance": distance,
                "reason": self.record["early_stop"]["reason"],
                "message": reason,
            }
        self.screen_stood_back = run.screen_stood_back
        self.spread, self.weak_below, self.weak_left_out, self.joint_share = run.steering
        self.weak = np.zeros(n_input, dtype=bool)
        self.weak[kept] = np.asarray(run.weak, dtype=bool)
        self.weak_chosen = np.sort(kept[np.asarray(run.weak_chosen, dtype=np.intp)]) if run.weak_chosen else np.empty(0, np.intp)
        self._finish(stacklevel=4, warn=warn)

    def __reduce__(self):
        # By the run's record and distances: nothing of the samples.
        return (_selection_from, (self._run, self.n_input, self.spatial_shape, self.wavelengths, self.n_bands))

    def _finish(self, stacklevel, warn=True):
        """levels, bands and stopped_early from the clusters; the stop said aloud."""
        self.levels = {level: np.sort(reps) for level, (reps, _) in self._clusters.items()}
        self.stopped_early = self.stop is not None
        stop = self.stop
        if not self.levels:
            raise ValueError(f"the clustering stopped at {stop['level']} clusters, before levels_from: {stop['message']}")
        last = min(self.levels)
        self.bands = self.levels[self.n_bands] if self.n_bands in self.levels else self.levels[last]
        if warn and self._run.weak_note:
            warnings.warn(self._run.weak_note, UserWarning, stacklevel=stacklevel)
        if self.stopped_early and warn:
            warnings.warn(
                f"the clustering stopped at {stop['level']} clusters, above n_bands={self.n_bands}: "
                f"{stop['message']}; bands holds the {last} bands of level {last}",
                RuntimeWarning,
                stacklevel=stacklevel,
            )

    def labels(self, level=None):
        """A cluster label per input band at `level` (default `n_bands`).

        Clusters are numbered 0, 1, ... in the order of their representatives'
        positions (see :meth:`representatives`); a folded band has the label
        of the band it was folded into; an excluded or constant band has -1.
        """
        reps, of = self._level(level)
        number = {int(r): i for i, r in enumerate(reps)}
        return np.array([number.get(int(r), -1) for r in of], dtype=np.intp)

    def representatives(self, level=None):
        """The representatives of `level` in cluster order (labels 0, 1, ...)."""
        return self._level(level)[0].copy()

    def _level(self, level):
        level = self.n_bands if level is None else level
        if level not in self._clusters:
            raise ValueError(f"level {level} was not reached (levels: {sorted(self.levels)})")
        return self._clusters[level]

    def at(self, n_bands, levels_from=None):
        """The same run clustered for other levels; the distances are not measured again."""
        n_bands = _level_count(n_bands, "n_bands", self.n_input)
        given_from = levels_from is not None
        levels_from = _level_count(levels_from, "levels_from", self.n_input) if given_from else n_bands
        run = self._run.recluster(levels_from, n_bands, "levels_from" if given_from else "n_bands")
        again = Selection(run, self.n_input, self.spatial_shape, self.wavelengths, n_bands)
        again._source = self._source
        return again

    def save(self, folder, overwrite=False):
        """Write the run folder that ``corvane-cube select`` writes.

        bands.csv, selection.csv, clusters.csv, distances.npy, linkage.npy
        (with a whole tree) and selection.json, which ``corvane-cube subset``
        reads. The folder appears whole or not at all; files of an earlier run
        there are replaced only with `overwrite`.
        """
        self._run.save(_path_bytes(folder), bool(overwrite))

    def __repr__(self):
        return (
            f"Selection(method={self.method}, n_bands={self.n_bands}, bands={self.bands.tolist()}, "
            f"valid_pixels={self.valid_pixels})"
        )

    def band_label(self, band):
        """'index 11 (552.1 nm)': a band as this selection names it."""
        text = f"index {band}"
        if self.wavelengths is not None and not np.isnan(self.wavelengths[band]):
            unit = f" {self.wavelength_unit}" if self.wavelength_unit else ""
            text += f" ({self.wavelengths[band]:.6g}{unit})"
        return text

    def _repr_html_(self):
        """The selection in a notebook: the bands chosen, what was left out and why, a small spectrum."""
        method = {1: "mutual information", 2: "histogram divergence"}.get(self.method, str(self.method))
        rows = "".join(f"<li>{html.escape(self.band_label(int(b)))}</li>" for b in self.bands)
        left = "".join(
            f"<tr><td>{html.escape(self.band_label(int(b)))}</td><td>{html.escape(why)}</td></tr>"
            for b, why in sorted(self.excluded.items())
        ) + "".join(
            f"<tr><td>{html.escape(self.band_label(int(b)))}</td>"
            f"<td>{html.escape('folded into ' + self.band_label(int(into)))}</td></tr>"
            for b, into in sorted(self.folded.items())
        )
        parts = [
            f"<div><strong>Selection</strong>: {len(self.bands)} of {self.n_input} bands by {method}, "
            f"over {self.valid_pixels} valid pixels (bands are indices from 0)",
            f"<ul>{rows}</ul>",
        ]
        if left:
            parts.append(f"<details><summary>{len(self.excluded) + len(self.folded)} bands left out or "
                         f"folded</summary><table>{left}</table></details>")
        figure = self._spectrum_svg()
        if figure:
            parts.append(figure)
        if self.notes:
            parts.append("<details><summary>notes</summary><ul>" +
                         "".join(f"<li>{html.escape(n)}</li>" for n in self.notes) + "</ul></details>")
        return "".join(parts) + "</div>"

    def _spectrum_svg(self):
        """A small spectrum figure as inline SVG, or '' without Matplotlib or a spectrum."""
        if self.spectrum is None:
            return ""
        try:
            import io

            from matplotlib.figure import Figure

            from .plotting import plot_spectrum
        except ImportError:
            return ""
        figure = Figure(figsize=(6, 2.6))
        plot_spectrum(self, ax=figure.add_subplot())
        out = io.StringIO()
        figure.savefig(out, format="svg", bbox_inches="tight")
        text = out.getvalue()
        return text[text.find("<svg"):]
