"""Band selection for hyperspectral images.

Corvane picks a small set of representative bands: it measures how far apart
every pair of bands is (mutual information of their grey levels, or the
symmetric Kullback-Leibler divergence of their histograms), clusters the
bands with Ward's linkage and keeps one band per cluster.

Main entries
------------
quantize
    A cube as the 8-bit bands the selection works on, and its valid pixels.
select_bands
    The selection itself; returns a :class:`Selection`. It takes a table of
    pixels x bands, a cube with its band axis, an xarray DataArray, a path
    GDAL opens or a Spectral Python image.
Options
    How a selection is made, in one object that every entry takes.
load_selection
    The selection of a run folder.
BandSelector
    The same as a scikit-learn transformer.
plot_spectrum, plot_dendrogram, plot_distances, plot_bands, plot_choices
    Figures of a selection (:mod:`corvane.plotting`, with Matplotlib).
write_subset
    The chosen bands of a cube written as a raster of their own, as
    ``corvane-cube subset`` writes them.
exclude_from_text, bands_from_text
    The command line's band lists ('1-4,102-110', 'wl:1340-1450nm') as
    the Python side takes them.
write_report
    One self-contained HTML page of a run (``python3 -m corvane report``).
evaluate
    How well selections do against simple baselines: reconstruction of the
    other bands, and classification when labels are given.
"""

from ._corvane import version as __version__
from ._options import Options
from ._selection import Selection, load_selection, quantize, select_bands
from ._subset import bands_from_text, exclude_from_text, write_subset


_PLOTS = ("plot_bands", "plot_choices", "plot_dendrogram", "plot_distances", "plot_spectrum")


def __getattr__(name):
    # scikit-learn is needed only by the estimator and Matplotlib only by the
    # figures, so each is imported on first use.
    if name == "BandSelector":
        from ._estimator import BandSelector

        return BandSelector
    if name in _PLOTS:
        from . import plotting

        return getattr(plotting, name)
    if name == "write_report":
        from .report import write_report

        return write_report
    if name == "evaluate":
        from .evaluation import evaluate

        return evaluate
    raise AttributeError(f"module 'corvane' has no attribute {name!r}")

__all__ = [
    "BandSelector",
    "Options",
    "Selection",
    "bands_from_text",
    "evaluate",
    "exclude_from_text",
    "load_selection",
    "quantize",
    "select_bands",
    "write_report",
    "write_subset",
    "__version__",
    *_PLOTS,
]
