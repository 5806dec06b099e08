"""quantize, select_bands and the Selection they give."""

import csv
import json
import numbers
import os
import pathlib
import warnings

import numpy as np

from . import _corvane
from ._progress import progress_callback

_METHODS = {"mi": 1, 1: 1, "kl": 2, 2: 2}


def _method_number(method):
    if isinstance(method, bool) or method not in _METHODS:
        raise ValueError(
            "method must be 'mi' (1, mutual information) or 'kl' (2, histogram "
            f"divergence), not {method!r}"
        )
    return _METHODS[method]


def _integer(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def _scaling(scale):
    """('band' | 'global' | 'clip', low, high)."""
    if isinstance(scale, str):
        if scale in ("band", "global"):
            return scale, 0.0, 100.0
    elif isinstance(scale, (tuple, list)) and len(scale) == 3 and scale[0] == "clip":
        low, high = float(scale[1]), float(scale[2])
        if not 0 <= low < high <= 100:
            raise ValueError(f"clip percentiles must satisfy 0 <= low < high <= 100, not {low}, {high}")
        return "clip", low, high
    raise ValueError(f"scale must be 'band', 'global' or ('clip', low, high), not {scale!r}")


def _nodata(nodata):
    if nodata is None:
        return None
    if isinstance(nodata, bool) or not isinstance(nodata, numbers.Real):
        raise TypeError(f"nodata must be a number (or numpy.nan), not {nodata!r}")
    return float(nodata)


def _noise_screen(screen_noisy):
    """("default" | "on" | "off", the lowest signal-to-noise ratio a band may have or None)."""
    if isinstance(screen_noisy, str) and screen_noisy == "auto":
        return "default", None
    if screen_noisy is None or screen_noisy is False:
        return "off", None
    if screen_noisy is True:
        return "on", None
    if isinstance(screen_noisy, bool) or not isinstance(screen_noisy, numbers.Real):
        raise ValueError(
            f"screen_noisy must be 'auto', True, False or a ratio of 0 or more, not {screen_noisy!r}"
        )
    return "on", float(screen_noisy)


def _workers(workers):
    if workers is None:
        return 0
    workers = _integer(workers, "workers")
    if workers < 1:
        raise ValueError(f"workers must be 1 or more (None: every core), not {workers}")
    return workers


def _as_cube(cube, band_axis):
    """The cube as a (bands, height, width) view, and the shape of its pixels.

    Nothing is copied unless the samples are of another byte order than the
    machine's (or not an array at all).
    """
    array = np.asarray(cube)
    if array.dtype.kind == "b" or array.dtype.kind not in "uif" or array.dtype.itemsize < 1:
        raise TypeError(
            f"samples of type {array.dtype} are not taken: use integers or float32/float64"
        )
    if array.dtype == np.float16:
        raise TypeError("samples of type float16 are not taken: use float32")
    if array.ndim not in (2, 3):
        raise ValueError(
            f"expected a cube of 3 dimensions (rows, columns, bands) or a table of 2 "
            f"(samples, bands), not an array of {array.ndim}"
        )
    band_axis = _integer(band_axis, "band_axis")
    if not -array.ndim <= band_axis < array.ndim:
        raise ValueError(f"band_axis {band_axis} is out of range for an array of {array.ndim} dimensions")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    view = np.moveaxis(array, band_axis, 0)
    spatial = view.shape[1:]
    if view.ndim == 2:
        view = view[:, np.newaxis, :]
    return view, spatial


def quantize(cube, band_axis=-1, scale="band", nodata=None, workers=None):
    """The 8-bit bands of a cube and its valid pixels, as ``corvane-cube split`` writes them.

    Parameters
    ----------
    cube : array_like
        A cube of 3 dimensions (e.g. rows x columns x bands) or a table of
        samples x bands, of any integer type, float32 or float64.
    band_axis : int, default -1
        The axis that counts the bands.
    scale : {'band', 'global'} or ('clip', low, high)
        Each band over its own range, all bands over their joint range, or
        each band between two percentiles of its samples.
    nodata : float, optional
        Samples of this value (and NaN or infinite ones) are not data. A cube
        holding NaN needs it (``numpy.nan`` will do).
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
    >>> bands, valid = quantize(cube)
    >>> bands[..., 0]
    array([[  0,  51, 102],
           [153, 204, 255]], dtype=uint8)
    """
    view, spatial = _as_cube(cube, band_axis)
    mode, low, high = _scaling(scale)
    block, valid, _ = _corvane.quantize(
        view, mode, low, high, _nodata(nodata), _workers(workers), None
    )
    block = block.reshape((block.shape[0],) + spatial)
    ndim = len(spatial) + 1
    axis = band_axis % ndim
    return np.moveaxis(block, 0, axis), valid.reshape(spatial).astype(bool, copy=False)


def _exclude_text(exclude, bands):
    """The exclusions in corvane-cube's syntax ("1-4,9", 1-based, or "wl:...")."""
    if exclude is None:
        return ""
    if isinstance(exclude, str):
        return exclude
    if isinstance(exclude, slice):
        exclude = range(bands)[exclude]
    numbers_ = []
    for b in exclude:
        b = _integer(b, "a band to exclude")
        if not 0 <= b < bands:
            raise ValueError(f"exclude: band index {b} is out of range for {bands} bands")
        numbers_.append(str(b + 1))
    return ",".join(numbers_)


def _wavelengths(wavelengths, bands):
    if wavelengths is None:
        return []
    values = np.asarray(wavelengths, dtype=float).ravel()
    if values.size != bands:
        raise ValueError(f"wavelengths gives {values.size} values for {bands} bands")
    return [None if np.isnan(v) else float(v) for v in values]


def select_bands(
    cube,
    n_bands,
    method="mi",
    levels_from=None,
    band_axis=-1,
    scale="band",
    nodata=None,
    exclude=None,
    keep_constant=False,
    on_identical="fold",
    wavelengths=None,
    wavelength_unit="",
    workers=None,
    progress=False,
    screen_noisy="auto",
):
    """Select `n_bands` representative bands of a cube.

    The rules are those of ``corvane-cube select``: pixels that are not data
    in some kept band take no part; constant bands are left out; a band that
    is redundant with an earlier one is folded into it; the bands left are
    clustered with Ward's linkage and each cluster keeps one band.

    Parameters
    ----------
    cube : array_like
        A cube of 3 dimensions (e.g. rows x columns x bands) or a table of
        samples x bands, of any integer type, float32 or float64.
    n_bands : int
        The bands to select (the last level of the clustering).
    method : {'mi', 'kl', 1, 2}, default 'mi'
        'mi' (1): distances from the mutual information of the bands' grey
        levels; 'kl' (2): the symmetric Kullback-Leibler divergence of their
        histograms.
    levels_from : int, optional
        The first level recorded (default `n_bands`): every level from it
        down to `n_bands` is kept in :attr:`Selection.levels`.
    band_axis : int, default -1
        The axis that counts the bands.
    scale : {'band', 'global'} or ('clip', low, high), default 'band'
        How the samples are scaled to 8 bits (see :func:`quantize`), over the
        pixels valid in every kept band.
    nodata : float, optional
        Samples of this value, and NaN or infinite ones, are not data. A cube
        holding NaN needs it (``numpy.nan`` will do).
    exclude : str or iterable of int, optional
        Bands to leave out: 0-based band indices, or a string in
        corvane-cube's ``--exclude`` syntax (1-based band numbers and ranges,
        ``"wl:1340-1450"`` for wavelength ranges).
    keep_constant : bool, default False
        Keep bands that are constant over the valid pixels.
    on_identical : {'fold', 'stop'}, default 'fold'
        'stop' leaves redundant bands in, where they stop the clustering.
    wavelengths : array_like of float, optional
        One per band (NaN where unknown); shown beside band numbers.
    wavelength_unit : str, optional
        Their unit, e.g. 'nm'.
    workers : int, optional
        Threads to use; default every core this process may use.
    progress : bool or callable, default False
        True: a progress bar on standard error. A callable is called as
        ``progress(phase, done, total)``.
    screen_noisy : 'auto', bool or float, default 'auto'
        Leave out bands of too little signal: a signal-to-noise ratio (see
        :attr:`Selection.snr`) below 3, or below the number given, or fewer
        than 16 distinct 8-bit levels ('low signal' in :attr:`Selection.excluded`).
        'auto' screens for method 1, where it was measured to help, and not
        for method 2 (see the README); it stands back, saying so in
        :attr:`Selection.notes`, where most bands look like noise (a median
        ratio below 6), as a table of shuffled pixels or a scene without
        spatial structure does, since the estimate reads neighbouring pixels.

    Returns
    -------
    Selection

    Raises
    ------
    ValueError
        Bad options, or a cube the selection cannot be made on.
    TypeError
        Samples of a type that is not taken.
    KeyboardInterrupt
        Ctrl-C: the run ends within about a tenth of a second.
    """
    view, spatial = _as_cube(cube, band_axis)
    n_bands = _integer(n_bands, "n_bands")
    given_from = levels_from is not None
    levels_from = _integer(levels_from, "levels_from") if given_from else n_bands
    method_number = _method_number(method)
    if on_identical not in ("fold", "stop"):
        raise ValueError(f"on_identical must be 'fold' or 'stop', not {on_identical!r}")
    bands = view.shape[0]
    mode, low, high = _scaling(scale)
    nodata = _nodata(nodata)
    exclude_text = _exclude_text(exclude, bands)
    screen, min_snr = _noise_screen(screen_noisy)
    request = _corvane.Request()
    # The messages name what this caller knows.
    for field, name in [("method", "method"), ("kini", "levels_from" if given_from else "n_bands"),
                        ("kfin", "n_bands"), ("exclude", "exclude"), ("scale", "scale"),
                        ("screen_noisy", "screen_noisy=True"), ("on_identical_stop", "on_identical='stop'"),
                        ("on_identical_fold", "on_identical='fold'"), ("replace", "overwrite=True")]:
        request.name(field, name)
    request.method = method_number
    request.kini = levels_from
    request.kfin = n_bands
    request.set_scale(mode, low, high)
    if exclude_text:
        request.exclude_text(exclude_text)
    request.nodata = nodata
    request.keep_constant = bool(keep_constant)
    request.on_identical = on_identical
    request.screen_noisy = screen
    if min_snr is not None:
        request.min_snr = min_snr
    request.wavelengths = _wavelengths(wavelengths, bands)
    request.unit = str(wavelength_unit or "")
    request.call = [
        "corvane.select_bands",
        f"n_bands={n_bands}",
        f"method={method!r}",
        f"levels_from={levels_from}",
        f"scale={scale!r}",
        f"nodata={nodata!r}",
        f"exclude={exclude_text!r}",
        f"keep_constant={bool(keep_constant)}",
        f"on_identical={on_identical!r}",
        f"screen_noisy={screen_noisy!r}",
    ]
    request.check()
    with progress_callback(progress) as callback:
        run = _corvane.select(view, request, _workers(workers), callback)
    return Selection(run, bands, spatial, wavelengths, n_bands)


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


def _real(value):
    """A number of the run record, where JSON's missing infinities are strings."""
    return float(value) if not isinstance(value, str) else float(value.replace("Infinity", "inf"))


# The bounds of corvane-cube's readers: far beyond any real run folder (a
# 198-band run at every level from 150 down writes 1.5 MB of selection.json).
_MAX_RECORD_BYTES = 128 << 20
_MAX_TEXT_BYTES = 64 << 20
_MAX_LINE_BYTES = 64 << 10


def _excerpt(text, limit=40):
    """At most `limit` characters of a field for a message, control characters escaped."""
    text = str(text)
    short = text[:limit].encode("unicode_escape").decode("ascii", "replace")
    return short + ("..." if len(text) > limit else "")


class _FolderReader:
    """Reads a run folder's files, every failure a ValueError (or OSError) naming the file and field."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)

    def fail(self, name, what):
        raise ValueError(f"{self.folder / name}: {what}")

    def read(self, name, limit):
        path = self.folder / name
        try:
            with open(path, "rb") as f:
                data = f.read(limit + 1)
        except FileNotFoundError:
            raise FileNotFoundError(f"{self.folder} is not a run folder: {path} is missing") from None
        except IsADirectoryError:
            raise IsADirectoryError(f"{self.folder} is not a run folder: {path} is a folder") from None
        if len(data) > limit:
            self.fail(name, f"holds more than {limit >> 20} MiB, which no run folder file comes near; refused")
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as e:
            self.fail(name, f"not UTF-8 text (at byte {e.start})")

    def record(self):
        text = self.read("selection.json", _MAX_RECORD_BYTES)
        try:
            record = json.loads(text)
        except json.JSONDecodeError as e:
            self.fail("selection.json", f"not JSON (line {e.lineno}, column {e.colno})")
        except RecursionError:
            self.fail("selection.json", "nests too deep for a run record")
        if not isinstance(record, dict):
            self.fail("selection.json", "not a run record (no JSON object)")
        return _Record(self, record)

    def array(self, name, shape, dtype):
        """A .npy file of the given shape and type, its header read before its data."""
        path = self.folder / name
        read_header = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            raise FileNotFoundError(f"{self.folder} is not a run folder: {path} is missing") from None
        with f:
            try:
                version = np.lib.format.read_magic(f)
                got_shape, _, got_dtype = read_header[version](f) if version in read_header else (None, None, None)
            except Exception as e:  # noqa: BLE001 - NumPy's header parser raises many kinds
                self.fail(name, f"not a NumPy array file ({_excerpt(e, 80)})")
        if got_shape is None:
            self.fail(name, f"a NumPy file of version {version}, which no run folder holds")
        if tuple(got_shape) != tuple(shape) or got_dtype != np.dtype(dtype):
            self.fail(name, f"holds a {got_dtype} array of shape {tuple(got_shape)}, where the record asks for {np.dtype(dtype)} {tuple(shape)}")
        try:
            array = np.load(path, allow_pickle=False)
        except Exception as e:  # noqa: BLE001 - short data, a header gone bad meanwhile
            self.fail(name, f"not a NumPy array file ({_excerpt(e, 80)})")
        return array

    def spectrum(self, bands):
        if not (self.folder / "spectrum.csv").exists():
            return None
        text = self.read("spectrum.csv", _MAX_TEXT_BYTES)
        lines = text.splitlines()
        for number, line in enumerate(lines, 1):
            if len(line.encode("utf-8")) > _MAX_LINE_BYTES:
                self.fail("spectrum.csv", f"line {number} is longer than {_MAX_LINE_BYTES >> 10} KiB; refused")
        table = np.full((bands, 3), np.nan)
        try:
            rows = list(csv.reader(lines))
        except csv.Error as e:
            self.fail("spectrum.csv", f"not CSV ({_excerpt(e, 80)})")
        if not rows:
            return {"mean": table[:, 0], "p5": table[:, 1], "p95": table[:, 2]}
        header = rows[0]
        missing = [c for c in ("band", "mean", "p5", "p95") if c not in header]
        if missing:
            self.fail("spectrum.csv", f"no '{missing[0]}' column")
        at = [header.index(c) for c in ("band", "mean", "p5", "p95")]
        for number, row in enumerate(rows[1:], 2):
            if not row:
                continue
            if len(row) <= max(at):
                self.fail("spectrum.csv", f"line {number} has too few fields")
            band = row[at[0]].strip()
            if not band.isdigit() or not 1 <= int(band) <= bands:
                self.fail("spectrum.csv", f"line {number}: '{_excerpt(band)}' is not a band of the record (1 to {bands})")
            values = []
            for i in at[1:]:
                try:
                    values.append(float(row[i]))
                except ValueError:
                    self.fail("spectrum.csv", f"line {number}: '{_excerpt(row[i])}' is not a number")
            table[int(band) - 1] = values
        return {"mean": table[:, 0], "p5": table[:, 1], "p95": table[:, 2]}


class _Record:
    """The fields of selection.json, each checked for its type (and band numbers for their range) as it is read."""

    def __init__(self, reader, record):
        self.reader = reader
        self.json = record

    def fail(self, what):
        self.reader.fail("selection.json", what)

    def get(self, obj, key, where, kinds, what, default=KeyError):
        if not isinstance(obj, dict):
            self.fail(f'field "{where}" should be an object')
        if key not in obj:
            if default is KeyError:
                self.fail(f'field "{_name(where, key)}" is missing')
            return default
        value = obj[key]
        if not _is(value, kinds):
            self.fail(f'field "{_name(where, key)}" should be {what}')
        return value

    def integer(self, obj, key, where="", default=KeyError, low=None, high=None, null=False):
        value = self.get(obj, key, where, ("int", "null") if null else ("int",), "a whole number" + (" or null" if null else ""), default)
        if value is None or value is default:
            return value
        return self.bounded(value, _name(where, key), low, high)

    def bounded(self, value, name, low, high):
        if not _is(value, ("int",)):
            self.fail(f'field "{name}" should be a whole number')
        if (low is not None and value < low) or (high is not None and value > high):
            self.fail(f'field "{name}" is {_excerpt(value)}, out of range ({low} to {high})')
        return value

    def real(self, obj, key, where="", default=KeyError, null=True):
        kinds = ("number", "real string", "null") if null else ("number", "real string")
        return self.get(obj, key, where, kinds, "a number" + (" or null" if null else ""), default)

    def text(self, obj, key, where="", default=KeyError):
        return self.get(obj, key, where, ("str",), "a string", default)

    def array(self, obj, key, where="", default=KeyError):
        return self.get(obj, key, where, ("list",), "an array", default)

    def object(self, obj, key, where=""):
        return self.get(obj, key, where, ("dict",), "an object")


def _name(where, key):
    return f"{where}.{key}" if where else str(key)


def _is(value, kinds):
    for kind in kinds:
        if kind == "int" and isinstance(value, int) and not isinstance(value, bool):
            return True
        if kind == "number" and isinstance(value, (int, float)) and not isinstance(value, bool):
            return True
        if kind == "real string" and value in ("NaN", "Infinity", "-Infinity"):
            return True
        if kind == "null" and value is None:
            return True
        if kind == "str" and isinstance(value, str):
            return True
        if kind == "list" and isinstance(value, list):
            return True
        if kind == "dict" and isinstance(value, dict):
            return True
    return False


def _stop_message(record, pair, distance):
    """Why a recorded run stopped, in the words of the run that stopped."""
    if pair is None:
        return "no distance left between the clusters is a number"
    unit = record.get("unit", "")

    def label(b):
        w = record["bands"][b].get("wavelength")
        return f"band {b + 1}" + ("" if w is None else f" ({w:g}{' ' + unit if unit else ''})")

    return f"{label(pair[0])} and {label(pair[1])} are as good as identical (distance {_real(distance):g})"


def load_selection(folder):
    """The selection of a run folder (``corvane-cube select`` or :meth:`Selection.save`).

    It has the attributes of the selection that wrote the folder (but no
    entropies or notes, and it cannot be clustered again or saved), and
    `record`, the run record of selection.json.
    """
    return Selection._from_folder(folder)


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
    record : dict
        The run record, as selection.json holds it.
    wavelength_unit : str
    levels_from : int
    """

    def __init__(self, run, n_input, spatial, wavelengths, n_bands):
        self._run = run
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
        self._finish(stacklevel=4)

    def _finish(self, stacklevel):
        """levels, bands and stopped_early from the clusters; the stop said aloud."""
        self.levels = {level: np.sort(reps) for level, (reps, _) in self._clusters.items()}
        self.stopped_early = self.stop is not None
        stop = self.stop
        if not self.levels:
            raise ValueError(f"the clustering stopped at {stop['level']} clusters, before levels_from: {stop['message']}")
        last = min(self.levels)
        self.bands = self.levels[self.n_bands] if self.n_bands in self.levels else self.levels[last]
        if self.stopped_early and self._run is not None:
            warnings.warn(
                f"the clustering stopped at {stop['level']} clusters, above n_bands={self.n_bands}: "
                f"{stop['message']}; bands holds the {last} bands of level {last}",
                RuntimeWarning,
                stacklevel=stacklevel,
            )

    @classmethod
    def _from_folder(cls, folder):
        reader = _FolderReader(folder)
        r = reader.record()
        record = r.json
        bands = r.array(record, "bands")
        n = len(bands)
        self = cls.__new__(cls)
        self._run = None
        self.record = record
        self.n_input = n
        cube = r.object(record, "cube")
        self.spatial_shape = (r.integer(cube, "height", "cube", low=0), r.integer(cube, "width", "cube", low=0))
        self.method = r.integer(record, "method")
        levels = r.object(record, "levels")
        self.levels_from = r.integer(levels, "kini", "levels")
        self.n_bands = r.integer(levels, "kfin", "levels")
        self.wavelength_unit = r.text(record, "unit", default="")
        status, w, snr, distinct, self.folded = [], [], [], [], {}
        for i, b in enumerate(bands):
            at = f"bands[{i}]"
            status.append(r.text(b, "status", at))
            w.append(r.get(b, "wavelength", at, ("number", "null"), "a number or null", default=None))
            folded = r.integer(b, "folded_into", at, default=None, low=1, high=n, null=True)
            if folded:
                self.folded[i] = folded - 1
            value = r.real(b, "snr", at, default=None)
            snr.append(np.nan if value is None else _real(value))
            distinct.append(r.integer(b, "levels", at, default=None, low=0, null=True) or 0)
        self.wavelengths = None if all(v is None for v in w) else np.array([np.nan if v is None else v for v in w], dtype=float)
        self.kept = np.array([i for i, st in enumerate(status) if not st.startswith("excluded: ") or st == "excluded: constant"], dtype=np.intp)
        self.clustered = np.array([i for i, st in enumerate(status) if st == "kept"], dtype=np.intp)
        self.excluded = {i: st[len("excluded: "):].lstrip("-") for i, st in enumerate(status) if st.startswith("excluded: ")}
        self._clusters = {}
        for i, entry in enumerate(r.array(record, "clusters")):
            at = f"clusters[{i}]"
            level = r.integer(entry, "level", at)
            reps, of = [], np.full(n, -1, dtype=np.intp)
            for k, c in enumerate(r.array(entry, "clusters", at)):
                cat = f"{at}.clusters[{k}]"
                rep = r.integer(c, "representative", cat, low=1, high=n)
                members = [r.bounded(m, f"{cat}.members[{j}]", 1, n) for j, m in enumerate(r.array(c, "members", cat))]
                reps.append(rep - 1)
                of[np.asarray(members, dtype=np.intp) - 1] = rep - 1
            self._clusters[level] = (np.array(reps, dtype=np.intp), of)
        k = len(self.clustered)
        self.distances = reader.array("distances.npy", (k, k), np.float32)
        self.entropies = np.empty(0, np.float32)
        self.linkage = reader.array("linkage.npy", (max(k - 1, 0), 4), np.float64) if (reader.folder / "linkage.npy").exists() else None
        self.valid_pixels = r.integer(record, "valid_pixels", low=0)
        self.re_rated = []
        for i, pair in enumerate(r.array(record, "re_rated_pairs", default=[])):
            if not isinstance(pair, list) or len(pair) != 2:
                r.fail(f'field "re_rated_pairs[{i}]" should be a pair of band numbers')
            a, b = (r.bounded(v, f"re_rated_pairs[{i}][{j}]", 1, n) for j, v in enumerate(pair))
            self.re_rated.append((a - 1, b - 1))
        self.notes = []
        self.fingerprint = r.text(cube, "fingerprint", "cube")
        self.spectrum = reader.spectrum(n)
        self.snr = np.array(snr, dtype=float)
        self.distinct_levels = np.array(distinct, dtype=np.intp)
        stop = r.get(record, "early_stop", "", ("dict", "null"), "an object or null", default=None)
        self.stop = None
        if stop:
            first = r.integer(stop, "first", "early_stop", low=0, high=n)
            second = r.integer(stop, "second", "early_stop", low=0 if first == 0 else 1, high=n)
            distance = r.real(stop, "distance", "early_stop", null=False)
            pair = None if first == 0 else (first - 1, second - 1)
            self.stop = {
                "level": r.integer(stop, "level", "early_stop"),
                "bands": pair,
                "distance": distance,
                "reason": r.text(stop, "reason", "early_stop"),
                "message": _stop_message(record, pair, distance),
            }
        if not self._clusters and self.stop is None:
            r.fail('field "clusters" lists no level, and the record names no early stop')
        self._finish(stacklevel=3)
        return self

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
        if self._run is None:
            raise ValueError("a selection read from a run folder cannot be clustered again; run select_bands")
        n_bands = _integer(n_bands, "n_bands")
        given_from = levels_from is not None
        levels_from = _integer(levels_from, "levels_from") if given_from else n_bands
        run = self._run.recluster(levels_from, n_bands, "levels_from" if given_from else "n_bands")
        return Selection(run, self.n_input, self.spatial_shape, self.wavelengths, n_bands)

    def save(self, folder, overwrite=False):
        """Write the run folder that ``corvane-cube select`` writes.

        bands.csv, selection.csv, clusters.csv, distances.npy, linkage.npy
        (with a whole tree) and selection.json, which ``corvane-cube subset``
        reads. The folder appears whole or not at all; files of an earlier run
        there are replaced only with `overwrite`.
        """
        if self._run is None:
            raise ValueError("this selection was read from a run folder; it is saved there already")
        self._run.save(os.fspath(folder), bool(overwrite))

    def __repr__(self):
        return (
            f"Selection(method={self.method}, n_bands={self.n_bands}, bands={self.bands.tolist()}, "
            f"valid_pixels={self.valid_pixels})"
        )
