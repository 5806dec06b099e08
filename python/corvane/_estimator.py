"""BandSelector: band selection as a scikit-learn transformer."""

import collections
import hashlib
import os
import threading

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.feature_selection import SelectorMixin
from sklearn.utils.validation import check_is_fitted

from ._options import Options, _integer
from ._selection import Selection, _input, _stood_back_warning, _without_mask, select_bands

try:  # scikit-learn 1.6 on
    from sklearn.utils.validation import validate_data as _sklearn_validate_data
except ImportError:  # Debian's 1.2: the estimator's own method, with the older keyword
    _sklearn_validate_data = None


def _validate_data(estimator, X, reset):
    """X checked as scikit-learn checks a table; NaN is let through (NaN pixels take no part)."""
    if _sklearn_validate_data is not None:
        return _sklearn_validate_data(estimator, X, dtype=None, reset=reset, ensure_all_finite=False)
    return estimator._validate_data(X, dtype=None, force_all_finite=False, reset=reset)


# Runs by data and options, so that a new n_bands on the same data (a grid
# search, a sweep over k) only clusters again. A few entries: each holds a
# distance matrix and the run's tables, not the data.
_CACHE_SIZE = 8
_cache = collections.OrderedDict()
_cache_lock = threading.Lock()

# The checks of scikit-learn's suite that do not apply to band selection, and why.
_TINY_TABLE = (
    "a table of 21 pixels holds each band at 21 distinct grey levels; by mutual information two such "
    "bands are one band relabelled, at distance 0, so the copy folds and no choice is left"
)
_NOT_FOR_BANDS = {
    "check_estimators_fit_returns_self": _TINY_TABLE,
    "check_estimators_overwrite_params": _TINY_TABLE,
}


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

    Fitted on a table of pixels x bands (or on a cube with `band_axis`), it
    keeps the `n_bands` bands that :func:`corvane.select_bands` selects.

    A table of training pixels drawn from a scene has no spatial order: the
    screen for low signal, which reads neighbouring pixels, cannot run on it
    and stands back with a UserWarning. Select on the cube itself and hand
    the selection in (`selection`): the pipeline then keeps the cube-level
    choice, clustered again for each `n_bands` a search asks for.

    Parameters
    ----------
    n_bands : int, default 10
        The bands to keep.
    method : {'mi', 'kl', 1, 2}, default 'mi'
        See :class:`corvane.Options`.
    band_axis : int, optional
        The axis of the bands in what `fit` is given (a table: its last).
    scale, nodata, exclude, exclude_wavelengths, keep_constant, on_identical, screen_noisy, spread, weak_snr,
    joint_share
        See :class:`corvane.Options`.
    workers, progress
        See :func:`corvane.select_bands`.
    selection : Selection, optional
        A selection made on the cube (:func:`corvane.select_bands`): `fit`
        keeps its bands at `n_bands` (its distances clustered again where it
        was made for another number) and takes nothing from X but its band
        count. The options above are then those of that selection.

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
    >>> on_cube = corvane.select_bands(cube, 10, band_axis=0)  # doctest: +SKIP
    >>> model = make_pipeline(BandSelector(n_bands=10, selection=on_cube), SVC())  # doctest: +SKIP
    """

    def __init__(
        self,
        n_bands=10,
        method="mi",
        band_axis=None,
        scale="band",
        nodata=None,
        exclude=None,
        exclude_wavelengths=None,
        keep_constant=False,
        on_identical="fold",
        workers=None,
        progress=False,
        screen_noisy="auto",
        spread=None,
        weak_snr=None,
        joint_share=None,
        selection=None,
    ):
        self.n_bands = n_bands
        self.method = method
        self.band_axis = band_axis
        self.scale = scale
        self.nodata = nodata
        self.exclude = exclude
        self.exclude_wavelengths = exclude_wavelengths
        self.keep_constant = keep_constant
        self.on_identical = on_identical
        self.workers = workers
        self.progress = progress
        self.screen_noisy = screen_noisy
        self.spread = spread
        self.weak_snr = weak_snr
        self.joint_share = joint_share
        self.selection = selection

    def _options(self):
        return Options(
            method=self.method, scale=self.scale, nodata=self.nodata, exclude=self.exclude,
            exclude_wavelengths=self.exclude_wavelengths, keep_constant=self.keep_constant,
            on_identical=self.on_identical, screen_noisy=self.screen_noisy, spread=self.spread,
            weak_snr=self.weak_snr, joint_share=self.joint_share,
        )

    def _features(self, X, reset):
        """X as the run takes it, checked the way scikit-learn checks it where it is a table."""
        X = _without_mask(X)  # scikit-learn's checks would drop the mask
        special = hasattr(X, "dims") or isinstance(X, (str, bytes)) or hasattr(X, "__fspath__") or (
            type(X).__module__.startswith("spectral"))
        sparse = hasattr(X, "tocsr") or type(X).__module__.startswith("scipy.sparse")
        table = not special and np.asarray(X).ndim == 2
        if table and self.band_axis not in (None, -1, 1):
            # transform keeps columns, as scikit-learn does: bands on rows would be cut wrongly there.
            raise ValueError(f"a table is pixels x bands, its bands on axis 1 (or -1), not {self.band_axis}: "
                             "pass its transpose")
        if sparse or table:
            X = _validate_data(self, X, reset=reset)
            if X.dtype == object:
                X = X.astype(np.float64)
            if X.shape[1] < 2:
                raise ValueError(f"n_features = {X.shape[1]}: a selection needs 2 bands at least")
            if X.shape[0] < 2:
                raise ValueError(f"n_samples = {X.shape[0]}: band distances need 2 pixels at least")
            return _input(X, None)
        got = _input(X, self.band_axis)
        if reset:
            self.n_features_in_ = got.bands
        elif got.bands != self.n_features_in_:
            raise ValueError(f"X has {got.bands} bands, but BandSelector was fitted on {self.n_features_in_}")
        return got

    def fit(self, X, y=None):
        """Select the bands of `X` (pixels x bands, or a cube); `y` is ignored."""
        n_bands = _integer(self.n_bands, "n_bands")
        if self.selection is not None:
            if not isinstance(self.selection, Selection):
                raise TypeError(f"selection must be a corvane.Selection, not {type(self.selection).__name__}")
            got = self._features(X, reset=True)
            if got.bands != self.selection.n_input:
                raise ValueError(
                    f"X has {got.bands} bands, but the selection was made on {self.selection.n_input}"
                )
            selection = self.selection if n_bands == self.selection.n_bands else self.selection.at(n_bands)
        else:
            got = self._features(X, reset=True)
            options = self._options()
            if got.path is not None:
                # A file rewritten between two fits is another cube.
                st = os.stat(got.path)
                source = (got.path, st.st_mtime_ns, st.st_size)
            else:
                source = _digest(got.view)
            # The unit too: it decides which bands exclude_wavelengths leaves out.
            key = (source, options.key(got.bands), None if got.wavelengths is None else got.wavelengths.tobytes(),
                   got.unit)
            with _cache_lock:
                cached = _cache.get(key)
                if cached is not None:
                    _cache.move_to_end(key)
            if cached is not None:
                selection = cached.at(n_bands)
                _stood_back_warning(selection, 3)
            else:
                import warnings

                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always", UserWarning)
                    selection = select_bands(
                        got.path if got.path is not None else np.moveaxis(got.view, 0, -1).reshape(
                            got.spatial + (got.bands,)),
                        n_bands, band_axis=None if got.path is not None else -1, options=options,
                        wavelengths=None if got.path else got.wavelengths, wavelength_unit="" if got.path else got.unit,
                        workers=self.workers, progress=self.progress,
                    )
                for w in caught:  # said again from here, where the user called
                    warnings.warn(w.message, w.category, stacklevel=2)
                with _cache_lock:
                    _cache[key] = selection
                    while len(_cache) > _CACHE_SIZE:
                        _cache.popitem(last=False)
        self.selection_ = selection
        self.selected_bands_ = selection.bands
        self.labels_ = selection.labels(min(selection.levels, key=lambda k: abs(k - selection.n_bands)))
        self.linkage_ = selection.linkage
        self.distances_ = selection.distances
        self._wavelengths = selection.wavelengths
        self._unit = selection.wavelength_unit
        return self

    def _get_support_mask(self):
        check_is_fitted(self, "selected_bands_")
        mask = np.zeros(self.n_features_in_, dtype=bool)
        mask[self.selected_bands_] = True
        return mask

    def transform(self, X):
        """The selected bands of `X`: pixels x bands, a cube along `band_axis`, or a DataArray
        (its coordinates kept)."""
        check_is_fitted(self, "selected_bands_")
        if hasattr(X, "dims") and hasattr(X, "isel"):
            got = self._features(X, reset=False)
            _, dim = got.xarray
            return X.isel({dim: self.selected_bands_})
        if not isinstance(X, (str, bytes)) and not hasattr(X, "tocsr") and np.asarray(X).ndim == 3:
            got = self._features(X, reset=False)
            return np.take(np.asarray(X), self.selected_bands_, axis=got.band_axis)
        return super().transform(X)

    def get_feature_names_out(self, input_features=None):
        """The names of the bands kept: the input's feature names where it had them, else the
        band index with its wavelength where the wavelengths are known ('band_11_552.1nm'), else
        scikit-learn's ('x11')."""
        check_is_fitted(self, "selected_bands_")
        w = getattr(self, "_wavelengths", None)
        if input_features is None and not hasattr(self, "feature_names_in_") and w is not None:
            names = []
            for b in self.selected_bands_:
                b = int(b)
                if w is not None and not np.isnan(w[b]):
                    names.append(f"band_{b}_{w[b]:.6g}{self._unit or ''}".replace(" ", ""))
                else:
                    names.append(f"band_{b}")
            return np.asarray(names, dtype=object)
        return super().get_feature_names_out(input_features)

    def _more_tags(self):
        # NaN pixels are left out, as on the command line.
        return {"allow_nan": True, "requires_y": False, "X_types": ["2darray"], "_xfail_checks": _NOT_FOR_BANDS}

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.target_tags.required = False
        return tags
