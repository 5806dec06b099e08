"""evaluate: how good a band selection is, against simple baselines.

Two measures, each for every k asked for:

- reconstruction (no labels needed): how well the k chosen bands predict each
  other kept band by least squares with an intercept over the valid pixels;
  the normalised RMSE of band j is sqrt(residual variance / variance of j);
- classification (with a label image, 0 = unlabelled): an RBF SVM on
  standardised features and a random forest, trained on seeded stratified
  splits; overall accuracy, average accuracy (mean per-class recall) and
  Cohen's kappa.

The baselines are scored on the same pixels, splits and k: 'even' (k bands
evenly spread over the kept bands), 'variance' (the k kept bands of largest
variance), 'random' (``draws`` seeded random k-subsets) and 'all' (every kept
band, classification only); and, asked for by name, the published methods of
:mod:`corvane.peers` ('issc', 'efdpc', 'opbs', 'lp') run on the kept bands.

The kept bands are the same whatever the selections and their order: every
band but those the user left out (`exclude`, else each Selection's own
`exclude`), so a band that one selection's noisy-band screen left out is
still a candidate for the baselines and a band to predict.
"""

import csv
import io
import json
import math
import numbers
import os
import pathlib

import numpy as np

from . import _corvane
from ._options import _band_indices, _is_path, _path_bytes, _path_text
from ._selection import (Selection, _as_cube, _check_exact, _input, _integer, _is_spectral, _nodata,
                         load_selection)
from .peers import PEERS, Moments, choose

BASELINES = ("even", "variance", "random", "all")
# Every name `baselines` takes: the simple ones (the default) and the published methods.
BASELINE_NAMES = BASELINES + PEERS
CLASSIFIERS = ("svm", "forest")
METRICS = ("nrmse", "oa", "aa", "kappa")
_NAMES = {"even": "even", "variance": "variance", "random": "random", "all": "all bands"}

# Float64 samples per chunk of pixels (16 MiB): the cube is never copied whole.
_CHUNK = 1 << 21


# ---------------------------------------------------------------- the pixels


def _chunks(view, bands, limit=_CHUNK):
    """(bands, n) slices of `view` (bands, rows, columns), pixels in row-major order."""
    _, rows, columns = view.shape
    pixels = max(1, limit // max(1, len(bands)))
    if pixels >= columns:
        step = pixels // columns
        for r in range(0, rows, step):
            yield view[bands, r : r + step, :].reshape(len(bands), -1)
    else:
        for r in range(rows):
            for c in range(0, columns, pixels):
                yield view[bands, r, c : c + pixels]


def _threads(workers):
    if workers is None:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    workers = _integer(workers, "workers")
    if workers < 1:
        raise ValueError(f"workers must be 1 or more (None: every core), not {workers}")
    return workers


def _map(function, items, workers):
    """function over items, in order; on `workers` threads (NumPy and BLAS release the GIL)."""
    if workers == 1:
        return [function(i) for i in items]
    import concurrent.futures
    import contextlib

    try:
        # One BLAS thread per worker: a threaded BLAS would oversubscribe the cores.
        from threadpoolctl import threadpool_limits

        limits = threadpool_limits(1, user_api="blas")
    except ImportError:
        limits = contextlib.nullcontext()
    with limits, concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(function, items))


class _Pixels:
    """The valid pixels of the kept bands: their mean, covariance and extremes.

    A pixel is valid where every kept band holds a finite sample other than
    `nodata`. Two passes (mean, then the centred products) keep the
    covariance accurate for samples far from 0. Chunks are summed in pixel
    order whatever the threads, so the figures do not depend on `workers`.
    """

    def __init__(self, view, kept, nodata, workers):
        self.view, self.kept, self.nodata, self.workers = view, kept, nodata, workers
        floats = view.dtype.kind == "f"

        def first_pass(chunk):
            x = chunk.astype(np.float64)
            ok = np.isfinite(x).all(axis=0) if floats else np.ones(x.shape[1], bool)
            if nodata is not None:
                ok &= (x != nodata).all(axis=0)
            if not ok.all():
                x = x[:, ok]
            if x.shape[1] == 0:
                return ok, 0.0, np.inf, -np.inf
            return ok, x.sum(axis=1), x.min(axis=1), x.max(axis=1)

        parts = _map(first_pass, _chunks(view, kept), workers)
        self.valid = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0, bool)
        self.n_valid = int(self.valid.sum())
        if self.n_valid < 2:
            raise ValueError(f"the cube has {self.n_valid} valid pixels (finite and not nodata in every kept band)")
        total = np.zeros(len(kept))
        for p in parts:
            total += p[1]
        self.mean = total / self.n_valid
        low = np.min([np.broadcast_to(p[2], len(kept)) for p in parts], axis=0)
        high = np.max([np.broadcast_to(p[3], len(kept)) for p in parts], axis=0)
        self.constant = low == high
        self._cov = None

    def _masked_chunks(self):
        start = 0
        for chunk in _chunks(self.view, self.kept):
            yield chunk, self.valid[start : start + chunk.shape[1]]
            start += chunk.shape[1]

    def covariance(self):
        if self._cov is None:
            mean = self.mean[:, None]

            def products(item):
                chunk, ok = item
                x = chunk.astype(np.float64) if ok.all() else chunk[:, ok].astype(np.float64)
                x -= mean
                return x @ x.T

            cov = np.zeros((len(self.kept), len(self.kept)))
            for part in _map(products, self._masked_chunks(), self.workers):
                cov += part
            self._cov = cov / self.n_valid
        return self._cov

    def samples(self, where):
        """The kept bands' samples of the pixels `where` (a mask over all pixels), pixels x bands."""
        parts, start = [], 0
        for chunk in _chunks(self.view, self.kept):
            take = where[start : start + chunk.shape[1]]
            start += chunk.shape[1]
            if take.any():
                parts.append(chunk[:, take].T)
        return np.concatenate(parts) if parts else np.empty((0, len(self.kept)), self.view.dtype)


# ---------------------------------------------------------- reconstruction


class _Reconstruction:
    """Least-squares prediction of the kept bands from a few of them.

    The residual variance of band j given the set S, with an intercept, is
    the Schur complement C_jj - C_jS C_SS^-1 C_Sj of the covariance of the
    valid pixels. It is taken on the correlation matrix by a Cholesky
    factorisation of the chosen rows, one chosen band at a time: a chosen
    band that the earlier ones already predict to rounding adds nothing and
    is passed over, which is what a minimum-norm solution would give. A band
    constant over the valid pixels has nothing to predict (its error is NaN)
    and predicts nothing.
    """

    # A chosen band left with less than this share of its variance is a mix of the others.
    DEPENDENT = 1e-12

    def __init__(self, pixels):
        cov = pixels.covariance()
        sd = np.sqrt(np.clip(np.diag(cov), 0, None))
        varying = ~pixels.constant & (sd > 0)
        sd = np.where(varying, sd, 1.0)
        self.corr = np.where(np.outer(varying, varying), cov / sd[:, None] / sd[None, :], 0.0)
        np.fill_diagonal(self.corr, varying.astype(float))
        self.varying = varying

    def errors(self, chosen):
        """The normalised RMSE of every kept band (0 for a chosen one, NaN for a constant one)."""
        n = len(self.varying)
        residual = self.varying.astype(float)
        rows = np.empty((0, n))
        for p in np.unique(chosen):
            if not self.varying[p]:
                continue
            v = self.corr[p] - rows[:, p] @ rows
            if v[p] <= self.DEPENDENT:
                continue
            q = v / np.sqrt(v[p])
            rows = np.vstack([rows, q])
            residual -= q * q
        out = np.sqrt(np.clip(residual, 0.0, None))
        out[np.asarray(chosen)[self.varying[chosen]]] = 0.0
        out[~self.varying] = np.nan
        return out


# ---------------------------------------------------------- classification


def _training_counts(y, train):
    """The training pixels of each class (ascending class numbers), or a ValueError."""
    classes, sizes = np.unique(y, return_counts=True)
    if len(classes) < 2:
        raise ValueError(f"the labels hold {len(classes)} class among the valid pixels; at least 2 are needed")
    if isinstance(train, numbers.Integral):
        counts = np.full(len(classes), int(train))
    else:
        # Half up, so that 10 % of 5 pixels trains on 1.
        counts = np.floor(float(train) * sizes + 0.5).astype(int)
    for c, size, count in zip(classes, sizes, counts):
        if count < 1 or count >= size:
            what = f"{count}" if isinstance(train, numbers.Integral) else f"{100 * train:g} % ({count})"
            raise ValueError(
                f"class {c} has {size} labelled valid pixels: too few to train on {what} of them "
                f"and test on the rest"
            )
    return classes, counts


def _train_value(train):
    if isinstance(train, bool) or not isinstance(train, numbers.Real):
        raise TypeError(f"train must be a fraction (0 < train < 1) or a count of pixels per class, not {train!r}")
    if isinstance(train, numbers.Integral):
        if train < 1:
            raise ValueError(f"train must be a fraction (0 < train < 1) or a count of 1 or more, not {train}")
        return int(train)
    if not 0 < train < 1:
        raise ValueError(f"train must be a fraction (0 < train < 1) or a count of 1 or more, not {train}")
    return float(train)


def stratified_splits(y, train=0.1, splits=5, seed=0):
    """Seeded stratified splits of the samples labelled `y`: a list of (train, test) index arrays.

    `train` is a fraction of each class (rounded half up) or a count of
    pixels per class; the rest of each class is the test set. Split i draws
    from ``numpy.random.default_rng([seed, i])``, so the splits depend on the
    seed and the labels only, never on the bands scored.
    """
    y = np.asarray(y)
    train = _train_value(train)
    splits = _integer(splits, "splits")
    if splits < 1:
        raise ValueError(f"splits must be 1 or more, not {splits}")
    classes, counts = _training_counts(y, train)
    members = [np.flatnonzero(y == c) for c in classes]
    out = []
    for i in range(splits):
        rng = np.random.default_rng([_integer(seed, "seed"), i])
        picked = [rng.permutation(m) for m in members]
        train_idx = np.sort(np.concatenate([p[:n] for p, n in zip(picked, counts)]))
        test_idx = np.sort(np.concatenate([p[n:] for p, n in zip(picked, counts)]))
        out.append((train_idx, test_idx))
    return out


def _classifier(name, seed, split, n_jobs):
    """The model of `name` for split `split`; the forest's random_state is seed + split."""
    if name == "svm":
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler
        from sklearn.svm import SVC

        return make_pipeline(StandardScaler(), SVC(kernel="rbf"))
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(random_state=seed + split, n_jobs=n_jobs)


def _scores(y_true, y_pred):
    from sklearn.metrics import accuracy_score, balanced_accuracy_score, cohen_kappa_score

    return (
        accuracy_score(y_true, y_pred),
        balanced_accuracy_score(y_true, y_pred),
        cohen_kappa_score(y_true, y_pred),
    )


# What the fits of a worker process read: set before the processes are forked,
# so that the pixels are shared with them, not sent.
_FITS = None


def _limit_blas():
    # One BLAS thread per worker process: more would oversubscribe the cores.
    try:
        from threadpoolctl import threadpool_limits

        threadpool_limits(1)
    except ImportError:
        pass


def _fit(job):
    """OA, AA and kappa of one classifier trained on one split of the band set `columns`."""
    columns, name, split = job
    features, y, splits, seed, n_jobs = _FITS
    x = features[:, columns].astype(np.float64)
    tr, te = splits[split]
    model = _classifier(name, seed, split, n_jobs)
    model.fit(x[tr], y[tr])
    return _scores(y[te], model.predict(x[te]))


def _can_fork():
    import multiprocessing

    # A daemonic process (a pool's worker) may not start processes of its own.
    return "fork" in multiprocessing.get_all_start_methods() and not multiprocessing.current_process().daemon


class _Classification:
    """The classifier fits of an evaluation: queued by band set, then run together.

    Every fit is seeded by its split alone, so the scores do not depend on
    how many processes run them or in what order they finish.
    """

    def __init__(self, features, y, split_list, classifiers, seed, n_jobs):
        self.features, self.y, self.splits = features, y, split_list
        self.classifiers, self.seed, self.n_jobs = classifiers, seed, n_jobs
        self.jobs = []
        self.results = None

    def request(self, columns):
        """Queues the fits of the kept-band columns `columns`; returns the ticket for :meth:`scores`."""
        first = len(self.jobs)
        columns = np.asarray(columns, dtype=np.intp)
        for name in self.classifiers:
            self.jobs += [(columns, name, i) for i in range(len(self.splits))]
        return first

    def run(self, workers, callback=None):
        """Runs every queued fit, on `workers` processes when more than one can be forked."""
        global _FITS
        total = len(self.jobs)
        results = [None] * total
        if callback:
            callback("classifier fits", 0, total)
        _FITS = (self.features, self.y, self.splits, self.seed, self.n_jobs)
        try:
            if workers > 1 and total > 1 and _can_fork():
                import concurrent.futures
                import multiprocessing

                pool = concurrent.futures.ProcessPoolExecutor(
                    min(workers, total), mp_context=multiprocessing.get_context("fork"), initializer=_limit_blas
                )
                try:
                    futures = {pool.submit(_fit, job): i for i, job in enumerate(self.jobs)}
                    for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
                        results[futures[future]] = future.result()
                        if callback:
                            callback("classifier fits", done, total)
                finally:
                    pool.shutdown(cancel_futures=True)
            else:
                for i, job in enumerate(self.jobs):
                    results[i] = _fit(job)
                    if callback:
                        callback("classifier fits", i + 1, total)
        finally:
            _FITS = None
        self.results = results

    def scores(self, ticket):
        """classifier -> (splits, 3) array of OA, AA, kappa of the band set of `ticket`."""
        n = len(self.splits)
        out = {}
        for c, name in enumerate(self.classifiers):
            start = ticket + c * n
            out[name] = np.array(self.results[start : start + n])
        return out


# ------------------------------------------------------------------ inputs


def _read_raster(path):
    """A raster GDAL opens, as (bands, rows, columns), and its first band's no-data value; opened
    as ``corvane-cube`` opens it (an ENVI header by the data file beside it)."""
    path = _path_text(path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file")
    array, info = _corvane.read_cube(_path_bytes(path))
    return array, info["bands"][0]["nodata"]


def _cube_and_nodata(cube, band_axis, expected):
    """(bands, rows, columns) samples, the shape of the pixels, and each band's no-data value where
    the cube is a file (else None), as select_bands takes them from it."""
    if _is_path(cube) or (_is_spectral(cube) and getattr(cube, "filename", None)):
        array, info = _corvane.read_cube(_path_bytes(_input(cube).path))
        return array, array.shape[1:], [b["nodata"] for b in info["bands"]]
    view, spatial = _as_cube(cube, band_axis, expected)
    return view, spatial, None


def _band_nodata(nodata, file_nodata, dtype, kept):
    """The no-data value of each kept band as a (bands, 1) column, or None: the one given, else the
    file's own; rounded to float32 for float32 samples, as the run compares them."""
    if nodata is None and file_nodata is not None and any(v is not None for v in file_nodata):
        values = np.array([np.nan if v is None else v for v in file_nodata], dtype=np.float64)[kept]
    elif nodata is not None:
        values = np.full(len(kept), nodata)
    else:
        return None
    if dtype == np.float32:
        values = values.astype(np.float32).astype(np.float64)
    return values[:, None]


def _labels(labels, spatial):
    if _is_path(labels):
        array, _ = _read_raster(labels)
        if array.shape[0] != 1:
            raise ValueError(f"{labels}: a label image has one band, not {array.shape[0]}")
        array = array[0]
    elif isinstance(labels, np.ma.MaskedArray):
        # A masked pixel is unlabelled, whatever its value under the mask.
        array = np.ma.getdata(labels).copy()
        array[np.ma.getmaskarray(labels)] = 0
    else:
        array = np.asarray(labels)
    if tuple(array.shape) != tuple(spatial):
        if array.size == math.prod(spatial) and array.ndim == 1:
            array = array.reshape(spatial)
        else:
            shape = " x ".join(map(str, array.shape))
            raise ValueError(f"the labels are {shape}, the cube's pixels {' x '.join(map(str, spatial))}")
    if array.dtype.kind == "f":
        if not np.all(np.isfinite(array)) or np.any(array != np.round(array)):
            raise ValueError("labels must be whole class numbers (0 = unlabelled)")
    elif array.dtype.kind not in "iu":
        raise TypeError(f"labels of type {array.dtype} are not class numbers")
    array = array.astype(np.int64).ravel()
    if array.min(initial=0) < 0:
        raise ValueError("labels must be 0 (unlabelled) or positive class numbers")
    return array


def _band_list(value, n_input):
    bands = np.asarray(value)
    if bands.ndim != 1 or bands.size == 0 or bands.dtype.kind not in "iu":
        raise ValueError(f"a band list must be a non-empty list of band indices, not {value!r}")
    if bands.min() < 0 or bands.max() >= n_input:
        raise ValueError(f"band index {bands[(bands < 0) | (bands >= n_input)][0]} is out of range for {n_input} bands")
    if len(np.unique(bands)) != bands.size:
        raise ValueError(f"the band list {bands.tolist()} names a band twice")
    return np.sort(bands)


def _is_band_list(value):
    if isinstance(value, np.ndarray):
        return value.dtype.kind in "iu"
    return (
        isinstance(value, (list, tuple))
        and len(value) > 0
        and all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in value)
    )


def _one(value, n_input):
    """A Selection or a band array."""
    if isinstance(value, Selection):
        return value
    if _is_path(value):
        return load_selection(value)
    if _is_band_list(value):
        return _band_list(value, n_input)
    raise TypeError(f"a selection is a Selection, a run folder or a list of band indices, not {type(value).__name__}")


def _named(selections, n_input):
    """[(name, Selection or band array)]."""
    if selections is None:
        return []
    if isinstance(selections, dict):
        return [(str(name), _one(v, n_input)) for name, v in selections.items()]
    if isinstance(selections, Selection) or _is_path(selections) or _is_band_list(selections):
        selections = [selections]
    out, seen = [], {}
    for value in selections:
        item = _one(value, n_input)
        name = f"method {item.method}" if isinstance(item, Selection) else "bands"
        seen[name] = seen.get(name, 0) + 1
        out.append((name if seen[name] == 1 else f"{name} ({seen[name]})", item))
    return out


def _check_selection(name, s, n_input, spatial):
    if s.n_input != n_input:
        raise ValueError(f"{name} was made on a cube of {s.n_input} bands, this one has {n_input}")
    theirs = tuple(s.spatial_shape)
    if theirs != tuple(spatial) and math.prod(theirs) != math.prod(spatial):
        raise ValueError(
            f"{name} was made on a cube of {' x '.join(map(str, theirs))} pixels, this one has "
            f"{' x '.join(map(str, spatial))}"
        )


def _bands_at(s, k):
    """The bands of Selection `s` at level k, or (None, why not)."""
    if k in s.levels:
        return s.levels[k], ""
    try:
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            again = s.at(k)
    except ValueError as e:
        return None, f"level {k} cannot be reached: {e}"
    if k not in again.levels:
        return None, f"level {k} cannot be reached: the clustering stopped at {min(again.levels)}"
    return again.levels[k], ""


# ------------------------------------------------------------------ result

FIELDS = (
    "method", "k", "metric", "bands", "repeats",
    "nrmse", "nrmse_std", "nrmse_max",
    "oa", "oa_std", "aa", "aa_std", "kappa", "kappa_std",
    "note",
)  # fmt: skip


class Evaluation(list):
    """The rows of an evaluation: a list of dicts, one per (method, k, metric).

    Every row has 'method' (a selection's name or a baseline: 'even',
    'variance', 'random', 'all bands', 'issc', 'efdpc', 'opbs', 'lp'), 'k',
    'metric' ('reconstruction', 'svm' or 'forest'), 'bands' (0-based,
    ascending; None for 'random' and 'all bands'), 'repeats' (what the spreads are over: the random draws for
    'random', else the splits, 1 for a reconstruction) and 'note' (why a row
    has no figures).

    Reconstruction rows: 'nrmse' (the mean normalised RMSE over the kept
    bands not chosen), 'nrmse_std', 'nrmse_max' (the worst band) and
    'nrmse_per_band' (one value per input band: 0 where chosen, NaN where
    excluded or constant). Classification rows: 'oa', 'aa', 'kappa' (means
    over the splits) and their '_std' (population standard deviation).
    """

    def where(self, **fields):
        """The rows whose fields have the given values."""
        return Evaluation(r for r in self if all(r.get(f) == v for f, v in fields.items()))

    def to_csv(self, path=None):
        """The rows as CSV (no per-band errors); written to `path` when given, else returned."""
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(FIELDS)
        for row in self:
            writer.writerow([_csv_value(row.get(f)) for f in FIELDS])
        return _write(path, text.getvalue())

    def to_json(self, path=None):
        """The rows as JSON (NaN as null); written to `path` when given, else returned."""
        text = json.dumps([_json_row(r) for r in self], indent=1) + "\n"
        return _write(path, text)

    def format(self):
        """The rows as an aligned text table, each figure as mean ± standard deviation."""
        columns = [("method", None), ("k", None), ("metric", None), ("repeats", None),
                   ("nrmse", "nrmse_std"), ("nrmse_max", None),
                   ("oa", "oa_std"), ("aa", "aa_std"), ("kappa", "kappa_std"), ("note", None)]  # fmt: skip
        columns = [c for c in columns if c[0] in ("method", "k", "metric") or any(r.get(c[0]) not in (None, "") for r in self)]
        table = [[name for name, _ in columns]]
        for r in self:
            cells = []
            for name, spread in columns:
                cell = _text_value(r.get(name))
                if spread and cell and r.get(spread):
                    cell += f" ± {r[spread]:.4f}"
                cells.append(cell)
            table.append(cells)
        widths = [max(len(row[i]) for row in table) for i in range(len(columns))]
        return "\n".join("  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip() for row in table) + "\n"


def _write(path, text):
    if path is None:
        return text
    pathlib.Path(path).write_text(text)
    return None


def _csv_value(v):
    if v is None:
        return ""
    if isinstance(v, (list, tuple, np.ndarray)):
        return " ".join(str(int(b)) for b in v)
    if isinstance(v, float):
        return "" if math.isnan(v) else repr(v)
    return str(v)


def _text_value(v):
    if v is None:
        return ""
    if isinstance(v, float):
        return "" if math.isnan(v) else f"{v:.4f}"
    return str(v)


def _json_row(row):
    out = {}
    for key, v in row.items():
        if isinstance(v, np.ndarray):
            v = v.tolist()
        if isinstance(v, list):
            v = [None if isinstance(x, float) and math.isnan(x) else x for x in v]
        elif isinstance(v, float) and math.isnan(v):
            v = None
        out[key] = v
    return out


def _row(method, k, metric, bands, repeats=1, note="", **values):
    row = {"method": method, "k": int(k), "metric": metric, "bands": bands, "repeats": repeats}
    row.update(values)
    row["note"] = note
    return row


def _spread(values):
    values = np.asarray(values, dtype=float)
    return float(np.mean(values)), float(np.std(values))


# ---------------------------------------------------------------- evaluate


def evaluate(
    cube,
    selections=None,
    labels=None,
    k=None,
    *,
    band_axis=None,
    nodata=None,
    exclude=None,
    baselines=BASELINES,
    draws=10,
    classifiers=CLASSIFIERS,
    splits=5,
    train=0.1,
    seed=0,
    n_jobs=None,
    workers=None,
    reconstruction=True,
    progress=False,
):
    """Score band selections and the baselines for the same k.

    Parameters
    ----------
    cube : array_like
        The cube the selections were made on (e.g. rows x columns x bands),
        or a table of samples x bands.
    selections : Selection, run folder, list of band indices, a list of
        these, or a dict name -> one of these
        A Selection or run folder is scored at every k of its `levels` (a
        Selection made in memory is clustered again for a k it lacks; a run
        folder lacking it gives a row with a note). A band list is scored at
        its own length. Names default to 'method 1', 'method 2', 'bands'.
    labels : array_like or path, optional
        Class numbers of the pixels (0 = unlabelled), the shape of the
        cube's pixels, or a file GDAL opens. Without it, only reconstruction
        is scored.
    k : int or list of int, optional
        The numbers of bands to score. Default: every level of the
        selections (and each band list's length, which is always added).
    band_axis : int, optional
        The axis of `cube` that counts the bands: a table has them last; a
        3-D array needs it unless only one end axis holds as many bands as
        the selections were made on.
    nodata : float, optional
        Samples of this value (and NaN or infinite ones) are not data; a
        pixel is valid where every kept band holds data. Default: a file's
        own no-data values, as :func:`select_bands` takes them.
    exclude : int, slice, range or a list of them, optional
        Bands left out of the baselines and of the bands to predict
        (0-based). Default: the bands any Selection left out by its own
        `exclude` or that its file's bad-band list marks (band lists alone
        leave nothing out: pass `exclude` to leave a file's bad bands out
        of their baselines); bands screened as noisy or constant stay in, so that
        selections made with different screens are held against the same
        baselines (pass ``exclude=sorted(selection.excluded)`` to draw the
        baselines from the bands a selection's screen kept).
    baselines : iterable of str, default 'even', 'variance', 'random', 'all'
        Also 'issc', 'efdpc', 'opbs' and 'lp', published methods run on
        the kept bands (see :mod:`corvane.peers`).
    draws : int, default 10
        The random k-subsets drawn for the 'random' baseline at each k.
    classifiers : iterable of str, default ('svm', 'forest')
    splits : int, default 5
        The stratified splits each classifier is trained and tested on.
    train : float or int, default 0.1
        A fraction of each class's labelled pixels to train on, or a count
        per class.
    seed : int, default 0
        Seeds the splits, the random draws and the forests; the same seed
        gives the same table.
    n_jobs : int, optional
        Passed to each random forest (scikit-learn's meaning; -1 every
        core). With several `workers` leave it unset: the fits already run
        side by side.
    workers : int, optional
        Threads for the passes over the pixels, and processes for the
        classifier fits (where processes can be forked); default every core
        this process may use. The figures do not depend on it.
    reconstruction : bool, default True
        Score the reconstruction of the bands not chosen.
    progress : bool or callable, default False
        True: the classifier fits as a bar on a terminal, or a line per
        tenth of them in a log. A callable is called as
        ``progress(phase, done, total)``.

    Returns
    -------
    Evaluation
        A list of dicts, one per (method, k, metric); see :class:`Evaluation`.

    Notes
    -----
    The kept bands are those not excluded and not constant over the valid
    pixels. Every chosen band must be one not excluded. The reconstruction of
    the kept bands from k of them is computed exactly from their covariance
    over the valid pixels (one pass over the cube for the means, one for the
    covariance, a chunk of pixels at a time), so every set of bands costs
    only a small solve.
    """
    # A selection given tells how many bands the cube holds, and so where they are.
    given = selections.values() if isinstance(selections, dict) else (
        selections if isinstance(selections, (list, tuple)) else [selections])
    expected = next((s.n_input for s in given if isinstance(s, Selection)), None)
    view, spatial, file_nodata = _cube_and_nodata(cube, band_axis, expected)
    n_input = view.shape[0]
    nodata = _nodata(nodata)
    _check_exact(view, nodata)
    named = _named(selections, n_input)
    for name, item in named:
        if isinstance(item, Selection):
            _check_selection(name, item, n_input, spatial)
    baselines = tuple(baselines)
    for b in baselines:
        if b not in BASELINE_NAMES:
            raise ValueError(f"unknown baseline {b!r}: choose from {', '.join(BASELINE_NAMES)}")
    classifiers = tuple(classifiers)
    for c in classifiers:
        if c not in CLASSIFIERS:
            raise ValueError(f"unknown classifier {c!r}: choose from {', '.join(CLASSIFIERS)}")
    draws = _integer(draws, "draws")
    if draws < 1:
        raise ValueError(f"draws must be 1 or more, not {draws}")
    seed = _integer(seed, "seed")
    train = _train_value(train)
    label_array = None if labels is None else _labels(labels, spatial)

    # The bands that may be chosen and predicted.
    if exclude is not None:
        # Negative indices count from the end, and one past the bands is refused, as select_bands takes them.
        excluded = set(_band_indices(exclude, n_input))
        kept = np.array([b for b in range(n_input) if b not in excluded], dtype=np.intp)
    else:
        # The user's exclusions and the file's bad bands only, from every selection alike: the order of
        # the selections cannot matter, and a baseline never draws a band no selection could choose.
        excluded = {
            b
            for _, item in named
            if isinstance(item, Selection)
            for b, why in item.excluded.items()
            if why in ("exclude", "bad band list")
        }
        kept = np.array([b for b in range(n_input) if b not in excluded], dtype=np.intp)
    if kept.size == 0:
        raise ValueError("every band is excluded")
    position = np.full(n_input, -1, dtype=np.intp)
    position[kept] = np.arange(kept.size)

    workers = _threads(workers)
    pixels = _Pixels(view, kept, _band_nodata(nodata, file_nodata, view.dtype, kept), workers)
    pool = np.flatnonzero(~pixels.constant)  # positions in `kept`
    if pool.size == 0:
        raise ValueError("every kept band is constant over the valid pixels")

    # Which band sets to score at which k.
    if k is None:
        ks = set()
        for _, item in named:
            ks |= set(item.levels) if isinstance(item, Selection) else set()
    else:
        ks = {k} if isinstance(k, numbers.Integral) else set(k)
        ks = {_integer(v, "k") for v in ks}
    ks |= {len(item) for _, item in named if not isinstance(item, Selection)}
    if not ks:
        raise ValueError("give k: there is no selection to take the numbers of bands from")
    for value in sorted(ks):
        if value < 1 or value > pool.size:
            raise ValueError(f"k = {value} is outside 1..{pool.size}, the kept bands that are not constant")
    ks = sorted(ks)

    recon = _Reconstruction(pixels) if reconstruction else None
    classify = None
    if label_array is not None and classifiers:
        where = pixels.valid & (label_array > 0)
        y = label_array[where]
        if y.size == 0:
            raise ValueError("no valid pixel is labelled")
        classify = _Classification(
            pixels.samples(where), y, stratified_splits(y, train, splits, seed), classifiers, seed, n_jobs
        )

    result = Evaluation()
    # Rows whose classifier scores wait for the fits: (row, tickets, classifier).
    waiting = []

    def score(method, k_, sets, bands_field, reconstruct=True):
        """Rows for `method` at k_ over one or more band sets (positions in `kept`)."""
        if recon is not None and reconstruct:
            errors = [recon.errors(s) for s in sets]
            means, worst = [], []
            for e, s in zip(errors, sets):
                targets = recon.varying.copy()
                targets[s] = False
                means.append(e[targets].mean() if targets.any() else np.nan)
                worst.append(e[targets].max() if targets.any() else np.nan)
            per_band = np.full(n_input, np.nan)
            per_band[kept] = np.mean(errors, axis=0)
            mean, std = _spread(means)
            result.append(
                _row(method, k_, "reconstruction", bands_field, repeats=len(sets), nrmse=mean,
                     nrmse_std=std, nrmse_max=float(np.mean(worst)), nrmse_per_band=per_band)
            )  # fmt: skip
        if classify is not None:
            tickets = [classify.request(s) for s in sets]
            repeats = len(classify.splits) if len(sets) == 1 else len(sets)
            for name in classifiers:
                empty = dict.fromkeys(("oa", "oa_std", "aa", "aa_std", "kappa", "kappa_std"))
                row = _row(method, k_, name, bands_field, repeats=repeats, **empty)
                result.append(row)
                waiting.append((row, tickets, name))

    def fill(row, tickets, name):
        scores = [classify.scores(t)[name] for t in tickets]
        # The spread of a random baseline is over the draws, else over the splits.
        table = scores[0] if len(scores) == 1 else np.array([s.mean(axis=0) for s in scores])
        for i, metric in enumerate(("oa", "aa", "kappa")):
            row[metric], row[metric + "_std"] = _spread(table[:, i])

    def skipped(method, k_, note):
        if recon is not None:
            empty = dict.fromkeys(("nrmse", "nrmse_std", "nrmse_max", "nrmse_per_band"))
            result.append(_row(method, k_, "reconstruction", None, repeats=0, note=note, **empty))
        if classify is not None:
            empty = dict.fromkeys(("oa", "oa_std", "aa", "aa_std", "kappa", "kappa_std"))
            for name in classifiers:
                result.append(_row(method, k_, name, None, repeats=0, note=note, **empty))

    variance = np.diag(pixels.covariance()) if "variance" in baselines else None
    if any(b in PEERS for b in baselines):
        moments = Moments(pixels.mean[pool], pixels.covariance()[np.ix_(pool, pool)])
    for k_ in ks:
        for name, item in named:
            if isinstance(item, Selection):
                bands, note = _bands_at(item, k_)
                if bands is None:
                    skipped(name, k_, note)
                    continue
            elif len(item) == k_:
                bands = item
            else:
                continue
            bands = np.asarray(bands, dtype=np.intp)
            if np.any(position[bands] < 0):
                raise ValueError(f"{name} chooses band {bands[position[bands] < 0][0]}, which is excluded")
            score(name, k_, [position[bands]], bands.tolist())
        if "even" in baselines:
            picks = pool[(2 * np.arange(k_) + 1) * pool.size // (2 * k_)]
            score("even", k_, [picks], kept[picks].tolist())
        if "variance" in baselines:
            order = pool[np.argsort(-variance[pool], kind="stable")][:k_]
            picks = np.sort(order)
            score("variance", k_, [picks], kept[picks].tolist())
        if "random" in baselines:
            rng = np.random.default_rng([seed, k_])
            sets = [np.sort(rng.choice(pool, size=k_, replace=False)) for _ in range(draws)]
            score("random", k_, sets, None)
        for peer in (b for b in baselines if b in PEERS):
            picks = np.sort(pool[choose(peer, moments, k_)])
            score(peer, k_, [picks], kept[picks].tolist())
    if "all" in baselines and classify is not None:
        # Reconstruction from every band is trivially exact: classification only.
        score(_NAMES["all"], pool.size, [pool], None, reconstruct=False)
    if classify is not None:
        from ._progress import progress_callback

        with progress_callback(progress) as callback:
            classify.run(workers, callback)
        for waiting_row in waiting:
            fill(*waiting_row)
    return result


# -------------------------------------------------------------------- plot


def plot_levels(result, metric="oa", classifier="svm", ax=None):
    """A curve per method and baseline of `metric` against k; 'all bands' as a level line.

    `metric` is 'nrmse' (reconstruction) or 'oa', 'aa', 'kappa' (of
    `classifier`). The shaded band is one standard deviation. Returns the
    figure; with no `ax`, a new one is made (without pyplot).
    """
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {metric!r}")
    wanted = "reconstruction" if metric == "nrmse" else classifier
    rows = [r for r in result if r["metric"] == wanted and r.get(metric) is not None]
    if not rows:
        raise ValueError(f"the evaluation has no {metric} figures" + ("" if metric == "nrmse" else f" of {classifier}"))
    if ax is None:
        from matplotlib.figure import Figure

        fig = Figure(figsize=(7.2, 4.2), layout="constrained")
        ax = fig.add_subplot()
    methods = list(dict.fromkeys(r["method"] for r in rows))
    for method in methods:
        mine = sorted((r for r in rows if r["method"] == method), key=lambda r: r["k"])
        mean = np.array([r[metric] for r in mine])
        std = np.array([r[metric + "_std"] for r in mine])
        if method == _NAMES["all"]:
            ax.axhline(mean[0], color="0.3", linestyle="--", linewidth=1, label=f"{method} ({mine[0]['k']})")
            continue
        ks = [r["k"] for r in mine]
        (line,) = ax.plot(ks, mean, marker="o", markersize=4, label=method)
        if np.any(std > 0):
            ax.fill_between(ks, mean - std, mean + std, color=line.get_color(), alpha=0.15, linewidth=0)
    labels = {"nrmse": "mean normalised RMSE of the other bands", "oa": "overall accuracy",
              "aa": "average accuracy", "kappa": "Cohen's kappa"}  # fmt: skip
    from matplotlib.ticker import MaxNLocator

    ax.xaxis.set_major_locator(MaxNLocator(integer=True))  # a count of bands
    ax.set_xlabel("bands (k)")
    ax.set_ylabel(labels[metric] + ("" if metric == "nrmse" else f" ({classifier})"))
    # Beside the axes, off the curves.
    ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0)
    ax.grid(True, alpha=0.3)
    return ax.figure
