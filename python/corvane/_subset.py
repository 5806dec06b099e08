"""write_subset: the chosen bands of a cube as a raster of their own, written by corvane-cube subset's
code; band lists as the command line writes them."""

import numbers
import os

from . import _corvane
from ._options import _is_path, _path_bytes, _path_text

__all__ = ["bands_from_text", "exclude_from_text", "write_subset"]


def _numbers_from_text(text, name):
    """(band ranges from 1, wavelength ranges) of the command line's text; ';' joins several lists, as
    --exclude given more than once."""
    if not isinstance(text, str):
        raise TypeError(f"{name} must be text such as '1-4,102-110' or 'wl:1340-1450nm', not {type(text).__name__}")
    ranges, wavelengths = [], []
    # The parser says why a text of no list at all lists nothing.
    parts = [p.strip() for p in text.split(";") if p.strip()] or [text.strip()]
    for part in parts:
        got_ranges, got_wavelengths = _corvane.parse_exclusions(part, name)
        ranges += got_ranges
        wavelengths += got_wavelengths
    return ranges, wavelengths


# Without the cube's band count, a bound no real cube comes near, so that a
# list is never expanded into millions of numbers.
_MOST_BANDS = 1 << 16


def _check_numbers(ranges, bands, name):
    for first, last in ranges:
        which = str(first) if first == last else f"{first}-{last}"
        if bands is not None and last > bands:
            raise ValueError(f"{name} {which}: the cube has {bands} bands (numbers 1 to {bands})")
        if bands is None and last > _MOST_BANDS:
            raise ValueError(f"{name} {which}: band numbers go up to {_MOST_BANDS} here; give the cube's band "
                             "count (bands=) to check against it")


def exclude_from_text(text, bands=None, name="exclude"):
    """The command line's ``--exclude`` text as the `exclude` and `exclude_wavelengths` of
    :class:`Options`.

    Band numbers count from 1, as on the command line ('1-4,102-110'), and become indices from 0;
    wavelength ranges are in the cube's unit ('wl:1340-1450,1800-1950') or in nm or um
    ('wl:1.34-1.45um'). Several lists may be joined with ';'. `bands`, the cube's band count,
    has band numbers past it refused here, in the text's own numbering.

    >>> exclude_from_text("1-3,10;wl:1340-1450nm")
    {'exclude': [0, 1, 2, 9], 'exclude_wavelengths': [(1340.0, 1450.0, 'nm')]}
    """
    ranges, wavelengths = _numbers_from_text(text, name)
    _check_numbers(ranges, bands, name)
    indices = sorted({b - 1 for first, last in ranges for b in range(first, last + 1)})
    return {
        "exclude": indices or None,
        "exclude_wavelengths": [(low, high, unit) if unit else (low, high) for low, high, unit in wavelengths]
        or None,
    }


def bands_from_text(text, bands=None, name="bands"):
    """Band numbers from 1 as text ('3,12,40-42', as ``corvane-cube subset --bands`` reads them)
    as indices from 0, in the order given."""
    ranges, wavelengths = _numbers_from_text(text, name)
    if wavelengths:
        raise ValueError(f"{name} {text}: band numbers only")
    _check_numbers(ranges, bands, name)
    return [b - 1 for first, last in ranges for b in range(first, last + 1)]


def _indices(bands, count):
    out = []
    for b in bands:
        if isinstance(b, bool) or not isinstance(b, numbers.Integral):
            raise TypeError(f"bands must be band indices from 0, not {b!r}")
        if not 0 <= b < count:
            raise ValueError(f"band index {int(b)} is out of range for a cube of {count} bands (0 to {count - 1})")
        out.append(int(b) + 1)
    if not out:
        raise ValueError("bands lists no band")
    return out


def write_subset(cube, bands, out, format=None, creation_options=(), level=None, nodata=None, overwrite=False,
                 force=False):
    """Write the bands a selection chose as a raster of their own, as ``corvane-cube subset`` does;
    returns the indices (from 0) of the bands written, in their order.

    The subset keeps the source's data type, its georeferencing and no-data value, and names each
    band (its name, or 'band N (W nm)'), with its wavelength, FWHM and the source band it came from.

    Parameters
    ----------
    cube : path
        The cube the selection was made on: any raster GDAL opens (an ENVI .hdr too).
    bands : Selection, path or sequence of int
        A :class:`Selection` (its bands at `level`, default its `n_bands`); a run folder or its
        selection.csv (checked against the run record, when there is one, so that a selection is not
        applied to another cube); or band indices from 0, each once (written in ascending order,
        whatever the order given).
    out : path
        The raster to write; its format from `format`, else from its extension (GeoTIFF for .tif and
        .tiff, ENVI for anything else).
    format : str, optional
        A GDAL driver that writes rasters (GTiff, ENVI, HFA, ...).
    creation_options : sequence of str
        NAME=VALUE options for the driver.
    level : int, optional
        The level to take from a Selection or run folder (default: a Selection's `n_bands`, a run
        folder's lowest level).
    nodata : float, optional
        The no-data value of the subset's bands, in place of the source's.
    overwrite : bool, default False
        Write over an existing `out`.
    force : bool, default False
        Subset a cube other than the one the run folder's record names (with a warning).
    """
    if not _is_path(cube):
        raise TypeError(f"write_subset reads the cube from its file: give its path, not a {type(cube).__name__}")
    cube, out = _path_text(cube), _path_text(out)
    if not os.path.exists(cube):
        raise FileNotFoundError(f"{cube}: no such file")
    if isinstance(creation_options, str):
        creation_options = [creation_options]
    creation_options = [str(o) for o in creation_options]
    for option in creation_options:
        if "=" not in option or option.startswith("="):
            raise ValueError(f"creation_options: {option!r}: want NAME=VALUE")
    if level is not None:
        if isinstance(level, bool) or not isinstance(level, numbers.Integral) or level < 1:
            raise ValueError(f"level must be a number of bands (1 or more), not {level!r}")
        level = int(level)
    if nodata is not None:
        nodata = float(nodata)
    selection_file, numbers_from_1 = "", []
    from ._selection import Selection

    if _is_path(bands):
        selection_file = _path_text(bands)
        if not os.path.exists(selection_file):
            raise FileNotFoundError(f"{selection_file}: no such run folder or selection file")
    else:
        count = _corvane.describe_cube(_path_bytes(cube))
        if isinstance(bands, Selection):
            if bands.n_input != count["bands"]:
                raise ValueError(
                    f"the selection was made on {bands.n_input} bands, and {cube} has {count['bands']}: "
                    "not the cube it was made on"
                )
            shape = (count["height"], count["width"])
            if len(bands.spatial_shape) == 2 and tuple(bands.spatial_shape) != shape:
                raise ValueError(
                    f"the selection was made on {bands.spatial_shape[0]} x {bands.spatial_shape[1]} pixels, "
                    f"and {cube} has {shape[0]} x {shape[1]}: not the cube it was made on"
                )
            chosen = bands.bands if level is None else bands.levels.get(level)
            if chosen is None:
                raise ValueError(f"level {level} was not reached (levels: {sorted(bands.levels)})")
            bands = [int(b) for b in chosen]
        elif level is not None:
            raise ValueError("level goes with a Selection or a run folder, not with a list of bands")
        numbers_from_1 = _indices(bands, count["bands"])
        level = None
    if not hasattr(_corvane, "write_subset"):
        raise RuntimeError("this corvane was built without GDAL: it cannot write rasters")
    written = _corvane.write_subset(_path_bytes(cube), _path_bytes(out), _path_bytes(selection_file), numbers_from_1,
                                    format or "", creation_options, level, nodata, bool(overwrite), bool(force),
                                    ["format", "bands", "level", "force=True", "overwrite=True"])
    return [b - 1 for b in written]
