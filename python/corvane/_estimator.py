"""BandSelector: band selection as a scikit-learn transformer."""

import collections
import hashlib
import threading

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.feature_selection import SelectorMixin
from sklearn.utils.validation import check_is_fitted

from ._selection import (
    _as_cube,
    _exclude_text,
    _method_number,
    _noise_screen,
    _nodata,
    _scaling,
    select_bands,
)

# Runs by data and measuring options, so that a new n_bands on the same data
# (a grid search, a sweep over k) only clusters again. A few entries: each
# holds a distance matrix and the run's tables, not the data.
_CACHE_SIZE = 8
_cache = collections.OrderedDict()
_cache_lock = threading.Lock()


def _digest(view):
    """A digest of the samples, their type and shape, read a slab at a time (no copy of the whole)."""
    h = hashlib.blake2b(digest_size=20)
    h.update(repr((view.shape, view.dtype.str)).encode())
    band_bytes = view.nbytes // view.shape[0] if view.shape[0] else 0
    step = max(1, (16 << 20) // max(1, band_bytes))
    for first in range(0, view.shape[0], step):
        h.update(np.ascontiguousarray(view[first : first + step]).data)
    return h.hexdigest()


class BandSelector(SelectorMixin, BaseEstimator):
    """Select representative bands, for use in scikit-learn pipelines.

    Fitted on samples x bands (or on a cube with `band_axis`), it keeps the
    `n_bands` bands that :func:`corvane.select_bands` selects.

    Parameters
    ----------
    n_bands : int, default 10
        The bands to keep.
    method : {'mi', 'kl', 1, 2}, default 'mi'
        See :func:`corvane.select_bands`.
    band_axis : int, default -1
        The axis of the bands in what `fit` is given.
    scale, nodata, exclude, keep_constant, on_identical, workers, progress, screen_noisy
        See :func:`corvane.select_bands`.

    Attributes
    ----------
    selected_bands_ : numpy.ndarray of int
        The bands kept, ascending.
    labels_ : numpy.ndarray of int
        The cluster of each input band (-1: left out).
    linkage_ : numpy.ndarray or None
        The merge tree in SciPy's format over `selection_.clustered`.
    distances_ : numpy.ndarray of float32
        The band distances over `selection_.clustered`.
    selection_ : Selection
        Everything the run found.
    n_features_in_ : int

    Examples
    --------
    >>> from sklearn.pipeline import make_pipeline
    >>> from sklearn.svm import SVC
    >>> model = make_pipeline(BandSelector(n_bands=5), SVC())  # doctest: +SKIP
    """

    def __init__(
        self,
        n_bands=10,
        method="mi",
        band_axis=-1,
        scale="band",
        nodata=None,
        exclude=None,
        keep_constant=False,
        on_identical="fold",
        workers=None,
        progress=False,
        screen_noisy="auto",
    ):
        self.n_bands = n_bands
        self.method = method
        self.band_axis = band_axis
        self.scale = scale
        self.nodata = nodata
        self.exclude = exclude
        self.keep_constant = keep_constant
        self.on_identical = on_identical
        self.workers = workers
        self.progress = progress
        self.screen_noisy = screen_noisy

    def fit(self, X, y=None):
        """Select the bands of `X` (samples x bands, or a cube); `y` is ignored."""
        if np.ndim(X) == 2:
            X = self._validate_data(X, dtype=None, force_all_finite=False, reset=True)
            band_axis = -1
        else:
            X = np.asarray(X)
            band_axis = self.band_axis
            view, _ = _as_cube(X, band_axis)
            self.n_features_in_ = view.shape[0]
        view, _ = _as_cube(X, band_axis)
        key = (
            _digest(view),
            _method_number(self.method),
            _scaling(self.scale),
            repr(_nodata(self.nodata)),
            _exclude_text(self.exclude, view.shape[0]),
            bool(self.keep_constant),
            self.on_identical,
            _noise_screen(self.screen_noisy),
        )
        with _cache_lock:
            cached = _cache.get(key)
            if cached is not None:
                _cache.move_to_end(key)
        if cached is not None:
            selection = cached.at(self.n_bands)
        else:
            selection = select_bands(
                X,
                self.n_bands,
                method=self.method,
                band_axis=band_axis,
                scale=self.scale,
                nodata=self.nodata,
                exclude=self.exclude,
                keep_constant=self.keep_constant,
                on_identical=self.on_identical,
                workers=self.workers,
                progress=self.progress,
                screen_noisy=self.screen_noisy,
            )
            with _cache_lock:
                _cache[key] = selection
                while len(_cache) > _CACHE_SIZE:
                    _cache.popitem(last=False)
        self.selection_ = selection
        self.selected_bands_ = selection.bands
        self.labels_ = selection.labels(min(selection.levels, key=lambda k: abs(k - selection.n_bands)))
        self.linkage_ = selection.linkage
        self.distances_ = selection.distances
        return self

    def _get_support_mask(self):
        check_is_fitted(self, "selected_bands_")
        mask = np.zeros(self.n_features_in_, dtype=bool)
        mask[self.selected_bands_] = True
        return mask

    def transform(self, X):
        """The selected bands of `X`: samples x bands, or a cube along `band_axis`."""
        if np.ndim(X) == 3:
            check_is_fitted(self, "selected_bands_")
            X = np.asarray(X)
            if X.shape[self.band_axis] != self.n_features_in_:
                raise ValueError(
                    f"X has {X.shape[self.band_axis]} bands, but BandSelector was fitted on "
                    f"{self.n_features_in_}"
                )
            return np.take(X, self.selected_bands_, axis=self.band_axis)
        return super().transform(X)

    def _more_tags(self):
        return {"allow_nan": True, "requires_y": False, "X_types": ["2darray"]}
