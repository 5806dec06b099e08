"""Options: how a selection is made, checked once for every entry that makes one."""

import dataclasses
import numbers
import os

import numpy as np

from . import _corvane

_METHODS = {"mi": 1, 1: 1, "kl": 2, 2: 2}
_UNITS = {"nm": 1.0, "nanometers": 1.0, "um": 1000.0, "micrometers": 1000.0, "microns": 1000.0}


def _method_number(method):
    if isinstance(method, bool) or method not in _METHODS:
        raise ValueError(
            "method must be 'mi' (1, mutual information) or 'kl' (2, histogram "
            f"divergence), not {method!r}"
        )
    return _METHODS[method]


def _is_path(value):
    """Whether `value` names a file: str, bytes or path-like, as os.fspath takes them."""
    return isinstance(value, (str, bytes, os.PathLike))


def _path_text(value):
    """A path as text, bytes that are not UTF-8 kept (as os.fsdecode keeps them)."""
    return os.fsdecode(os.fspath(value))


def _path_bytes(path):
    """A path as the compiled part takes it: its bytes, whatever they are."""
    return os.fsencode(path)


def _integer(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


# The compiled part counts bands in a C int.
_MOST_LEVELS = 2**31 - 1


def _level_count(value, name, bands):
    """An n_bands or levels_from as an integer the compiled part takes: one past it is past any cube."""
    value = _integer(value, name)
    if value > _MOST_LEVELS:
        raise ValueError(f"{name} ({value}) must be smaller than the number of bands ({bands})")
    if value < -_MOST_LEVELS:
        raise ValueError(f"{name} must be 1 or more, not {value}")
    return value


def _scaling(scale):
    """('band' | 'global' | 'clip', low, high)."""
    if isinstance(scale, str):
        if scale in ("band", "global"):
            return scale, 0.0, 100.0
    elif isinstance(scale, (tuple, list)) and len(scale) == 3 and scale[0] == "clip":
        try:
            low, high = float(scale[1]), float(scale[2])
        except (TypeError, ValueError):
            raise ValueError(f"scale ('clip', low, high) takes two percentiles, not {scale[1:]!r}") from None
        if not 0 <= low < high <= 100:
            raise ValueError(f"clip percentiles must satisfy 0 <= low < high <= 100, not {low:g}, {high:g}")
        return "clip", low, high
    raise ValueError(f"scale must be 'band', 'global' or ('clip', low, high), not {scale!r}")


def _nodata(nodata):
    if nodata is None:
        return None
    if isinstance(nodata, bool) or not isinstance(nodata, numbers.Real):
        raise TypeError(f"nodata must be a number (or numpy.nan), not {nodata!r}")
    return float(nodata)


def _share(value, name):
    """None, or a number from 0 to 1, as a float."""
    if value is None:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, bool) and 0 <= value <= 1:
        return float(value)
    raise ValueError(f"{name} must be None or a number from 0 to 1, not {value!r}")


def _weight(value, name):
    """None, or a finite number of 0 or more, as a float."""
    if value is None:
        return None
    if isinstance(value, numbers.Real) and not isinstance(value, bool) and np.isfinite(value) and value >= 0:
        return float(value)
    raise ValueError(f"{name} must be None or a number of 0 or more, not {value!r}")


def _noise_screen(screen_noisy):
    """("default" | "on" | "off", the lowest signal-to-noise ratio a band may have or None)."""
    if isinstance(screen_noisy, str) and screen_noisy == "auto":
        return "default", None
    if screen_noisy is None or screen_noisy is False:
        return "off", None
    if isinstance(screen_noisy, np.bool_):
        screen_noisy = bool(screen_noisy)
    if screen_noisy is False:
        return "off", None
    if screen_noisy is True:
        return "on", None
    if isinstance(screen_noisy, numbers.Real) and not isinstance(screen_noisy, bool) and screen_noisy >= 0:
        return "on", float(screen_noisy)
    raise ValueError(f"screen_noisy must be 'auto', True, False or a ratio of 0 or more, not {screen_noisy!r}")


def _band_indices(exclude, bands):
    """`exclude` (indices, slices or ranges, alone or in a list) as sorted indices from 0; with
    `bands` None, only checked (before the band count is known), nothing expanded."""
    if exclude is None:
        return ()
    if isinstance(exclude, str):
        raise TypeError(
            "exclude takes band indices from 0 (a list, a slice or a range), not text; "
            "exclude_wavelengths takes ranges of wavelengths"
        )
    items = [exclude] if isinstance(exclude, (slice, range, numbers.Integral, np.integer)) else list(exclude)
    chosen = set()
    for item in items:
        if isinstance(item, slice):
            for part in (item.start, item.stop, item.step):
                if part is not None:
                    _integer(part, "a slice bound in exclude")
            if bands is not None:
                chosen.update(range(bands)[item])
            continue
        if isinstance(item, range):
            if bands is None:
                continue
            # Its ends checked first, so that a range past the bands is never expanded.
            ends = [item[0], item[-1]] if len(item) else []
            indices = ends if any(not -bands <= b < bands for b in ends) else list(item)
        else:
            indices = [_integer(item, "a band index in exclude")]
        if bands is None:
            continue
        for b in indices:
            if not -bands <= b < bands:
                raise ValueError(f"exclude: band index {b} is out of range for {bands} bands")
            chosen.add(b % bands)
    return tuple(sorted(chosen))


def _ranges_text(indices):
    """Band indices from 0 as the command line's numbers from 1: "1-10,60-70"."""
    parts, start = [], None
    for k, b in enumerate(indices):
        if start is None:
            start = b
        if k + 1 == len(indices) or indices[k + 1] != b + 1:
            parts.append(f"{start + 1}" if start == b else f"{start + 1}-{b + 1}")
            start = None
    return ",".join(parts)


def _shortest(value):
    """The shortest decimal that reads back as the same float: 1340, 1.34."""
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def _wavelength_ranges(ranges):
    """exclude_wavelengths as the command line's text, "wl:1340-1450,1800-1950nm"-like items."""
    if ranges is None:
        return ()
    if isinstance(ranges, tuple) and len(ranges) in (2, 3) and all(isinstance(v, numbers.Real) for v in ranges[:2]):
        ranges = [ranges]
    out = []
    for item in ranges:
        if not isinstance(item, (tuple, list)) or len(item) not in (2, 3):
            raise ValueError(
                f"exclude_wavelengths takes (low, high) or (low, high, unit) ranges, not {item!r}"
            )
        low, high = float(item[0]), float(item[1])
        if not low <= high:
            raise ValueError(f"exclude_wavelengths: ({low:g}, {high:g}) is reversed: the lower one first")
        unit = ""
        if len(item) == 3:
            unit = str(item[2]).lower()
            if unit not in _UNITS:
                raise ValueError(f"exclude_wavelengths: unit {item[2]!r} is not one of nm and um")
            unit = "nm" if _UNITS[unit] == 1.0 else "um"
        out.append(f"wl:{_shortest(low)}-{_shortest(high)}{unit}")
    return tuple(out)


@dataclasses.dataclass(frozen=True)
class Options:
    """How a selection is made: the options that :func:`select_bands`, :class:`BandSelector`,
    :func:`corvane.distributed.select_bands` and :func:`evaluate` share.

    Every default is that of ``corvane-cube select``; an Options is checked when made.

    Parameters
    ----------
    method : {'mi', 'kl', 1, 2}, default 'mi'
        'mi' (1): distances from the mutual information of the bands' grey
        levels; 'kl' (2): the symmetric Kullback-Leibler divergence of their
        histograms.
    scale : {'band', 'global'} or ('clip', low, high), default 'band'
        How the samples become 8 bits, over the pixels valid in every kept
        band: each band over its own range, all over their joint range, or
        each between two of its percentiles.
    nodata : float, optional
        Samples of this value are no data. NaN and infinite samples never
        are data: the pixels that hold them, in any kept band, take no part.
    exclude : int, slice, range or a list of them, optional
        Band indices (from 0) to leave out.
    exclude_wavelengths : list of (low, high) or (low, high, unit), optional
        Wavelength ranges to leave out, both ends included, in the
        wavelengths' own unit or in 'nm' or 'um'.
    keep_constant : bool, default False
        Keep bands whose valid samples are all alike (left out otherwise).
    on_identical : {'fold', 'stop'}, default 'fold'
        'fold': a band redundant with an earlier one is folded into it;
        'stop': the run stops, naming both, wherever folding would fold.
    screen_noisy : 'auto', bool or float, default 'auto'
        Leave out bands of too little signal: a signal-to-noise ratio below 3
        (or the ratio given) or fewer than 16 distinct 8-bit levels. 'auto'
        screens for method 1, where it was measured to help, and stands back
        where most bands look like noise (a table of shuffled pixels, a scene
        without spatial structure); True screens whatever the method.
    spread : float, optional
        The weight of a band's place in the spectrum (its index over the band
        count) against the mean distance in the clustering, so that clusters
        keep to regions of the spectrum and a few bands still cover it. The
        representatives are chosen on the distances alone. Default 2 for
        method 1 and 8 for method 2 (whose histogram distances group bands
        from all over the spectrum); 0 clusters on the distances alone.
    weak_snr : float, optional
        A band below SNR min(weak_snr, half the median) or of fewer than 16
        levels is weak, and one below SNR sqrt(2) (less signal than noise)
        always is unless weak_snr is lower: it represents no cluster, and
        clusters of weak bands alone are left out of a level (the level
        comes from a finer cut of the tree). Default 6; 0 turns the rule
        off. Weak bands chosen are flagged either way. Where most bands would
        be weak (a small table, whose bands take few levels), no band is.
    joint_share : float, optional
        The representatives of a level chosen together: each cluster's among
        its most central `joint_share` of bands (at least one), the one
        farthest on average from the other clusters' representatives, round
        after round, so that a few bands are not neighbours. Default 0.25 for
        method 1 (measured to help at 5 bands and to change little from 10
        up) and 0 for method 2 (where it was worse); 0 takes each cluster's
        most central band.

    ``Options.plain()`` clusters as the Corvane program does: no screen for
    low signal, no spread, no weak-band rule, each representative on its own.
    """

    method: object = "mi"
    scale: object = "band"
    nodata: object = None
    exclude: object = None
    exclude_wavelengths: object = None
    keep_constant: bool = False
    on_identical: str = "fold"
    screen_noisy: object = "auto"
    spread: object = None
    weak_snr: object = None
    joint_share: object = None

    @classmethod
    def plain(cls, **options):
        """Options that cluster as the Corvane program does (others as given)."""
        return cls(**{**_corvane.plain_settings(), **options})

    def __post_init__(self):
        for name in ("exclude", "exclude_wavelengths"):
            value = getattr(self, name)
            if value is not None and not isinstance(
                    value, (str, slice, range, numbers.Integral, list, tuple, np.ndarray)):
                # A generator or other one-pass iterable, which the checks below would use up.
                object.__setattr__(self, name, tuple(value))
        _method_number(self.method)
        _scaling(self.scale)
        _nodata(self.nodata)
        _wavelength_ranges(self.exclude_wavelengths)
        if self.exclude is not None:
            _band_indices(self.exclude, None)
        if not isinstance(self.keep_constant, (bool, np.bool_)):
            raise TypeError(f"keep_constant must be True or False, not {self.keep_constant!r}")
        if self.on_identical not in ("fold", "stop"):
            raise ValueError(f"on_identical must be 'fold' or 'stop', not {self.on_identical!r}")
        _noise_screen(self.screen_noisy)
        _weight(self.spread, "spread")
        _weight(self.weak_snr, "weak_snr")
        _share(self.joint_share, "joint_share")

    def key(self, bands):
        """What decides the run's measures for `bands` input bands: equal keys, equal distances."""
        return (
            _method_number(self.method),
            _scaling(self.scale),
            repr(_nodata(self.nodata)),
            _band_indices(self.exclude, bands),
            _wavelength_ranges(self.exclude_wavelengths),
            bool(self.keep_constant),
            self.on_identical,
            _noise_screen(self.screen_noisy),
            _weight(self.spread, "spread"),
            _weight(self.weak_snr, "weak_snr"),
            _share(self.joint_share, "joint_share"),
        )

    def request(self, bands, n_bands, levels_from=None, wavelengths=None, wavelength_unit="", call="",
                numbering=1):
        """The compiled run's request for `bands` input bands, its fields named as this package
        names them."""
        n_bands = _level_count(n_bands, "n_bands", bands)
        given_from = levels_from is not None
        levels_from = _level_count(levels_from, "levels_from", bands) if given_from else n_bands
        mode, low, high = _scaling(self.scale)
        indices = _band_indices(self.exclude, bands)
        texts = _wavelength_ranges(self.exclude_wavelengths)
        screen, min_snr = _noise_screen(self.screen_noisy)
        request = _corvane.Request()
        # The messages name what this caller knows.
        for field, name in [
            ("method", "method"), ("kini", "levels_from" if given_from else "n_bands"), ("kfin", "n_bands"),
            ("exclude", "exclude_wavelengths"), ("scale", "scale"), ("screen_noisy", "screen_noisy=True"),
            ("on_identical_stop", "on_identical='stop'"), ("on_identical_fold", "on_identical='fold'"),
            ("replace", "overwrite=True"), ("spread", "spread"), ("weak_snr", "weak_snr"),
            ("joint_share", "joint_share"),
        ]:
            request.name(field, name)
        request.numbering = numbering
        request.method = _method_number(self.method)
        request.kini = levels_from
        request.kfin = n_bands
        request.set_scale(mode, low, high)
        if indices:
            request.exclude_bands([b + 1 for b in indices], _ranges_text(indices))
        for text in texts:
            request.exclude_text(text)
        request.nodata = _nodata(self.nodata)
        request.keep_constant = bool(self.keep_constant)
        request.on_identical = self.on_identical
        request.screen_noisy = screen
        if min_snr is not None:
            request.min_snr = min_snr
        request.spread = _weight(self.spread, "spread")
        request.weak_snr = _weight(self.weak_snr, "weak_snr")
        request.joint_share = _share(self.joint_share, "joint_share")
        if wavelengths is not None:
            values = np.asarray(wavelengths, dtype=float).ravel()
            if values.size != bands:
                raise ValueError(f"wavelengths gives {values.size} values for {bands} bands")
            request.wavelengths = [None if np.isnan(v) else float(v) for v in values]
        request.unit = str(wavelength_unit or "")
        request.call = [call, f"n_bands={n_bands}", f"levels_from={levels_from}"] + [
            f"{f.name}={getattr(self, f.name)!r}" for f in dataclasses.fields(self)
        ]
        request.check()
        return request

    def replace(self, **changes):
        """A copy with some options changed."""
        return dataclasses.replace(self, **changes)
