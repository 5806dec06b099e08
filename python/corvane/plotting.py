"""Figures of a band selection, drawn with Matplotlib.

Every function takes a :class:`~corvane.Selection` (or the object
``corvane.load_selection`` gives for a run folder) and returns the
:class:`matplotlib.figure.Figure` it drew on: the figure of the `ax` passed
in, or a new one. Band numbers are input band indices (0-based), as in the
selection, unless `first_band` says otherwise (the report numbers bands from
1, as run folders and the cube do); a level is a number of clusters (default: ``selection.n_bands``,
or the lowest level reached when the clustering stopped before it).

Clusters have the same colour in every figure of one level: the colour of
label ``i`` of ``selection.labels(level)`` is :func:`cluster_colours` ``[i]``.

Functions
---------
plot_spectrum
    The mean spectrum with its 5-95 percentile band, the chosen bands and a
    strip of the clusters beneath.
plot_dendrogram
    The merge tree, cut at the level.
plot_distances
    The band distance matrix with the clusters outlined.
plot_bands
    The chosen bands as images and a false-colour composite of three.
plot_choices
    The bands chosen at every level, as one level x band grid.

Text never overprints other text: labels that would collide are put in
staggered rows, and the few that find no room are left out.
"""

import math

import matplotlib.pyplot as plt
import numpy as np
from matplotlib import colors as mcolors
from matplotlib import patheffects, ticker, transforms
from matplotlib.patches import Patch, Rectangle
from scipy.cluster import hierarchy

from ._selection import cube_view

__all__ = ["cluster_colours", "plot_bands", "plot_choices", "plot_dendrogram", "plot_distances", "plot_spectrum"]

# Beyond this many leaves the merge tree is truncated, and beyond it still unlabelled.
_MAX_LEAF_LABELS = 60
# Rows of staggered labels beside an axis before a label is left out.
_LABEL_ROWS = 3
# Greys are for what is not a cluster: bands out of the clustering, links
# above the cut. No cluster colour is a grey.
_EXCLUDED_GREY = "0.72"
_FOLDED_GREY = "0.86"
_OTHER_LINKS = "0.55"
_FONT = 10.0  # points: what the relative sizes below are of
_SMALL = 8.0


def cluster_colours(k):
    """`k` distinct colours, one per cluster label 0..k-1 (RGBA rows).

    Up to 9 clusters take Matplotlib's qualitative table without its grey;
    more sample a rainbow in a scattered order, so that clusters next to
    each other in label order still differ. None is a grey, so a cluster
    never looks like the shading of excluded bands or the grey links of the
    merge tree.
    """
    if k <= 9:
        return plt.get_cmap("tab10")(np.array([0, 1, 2, 3, 4, 5, 6, 8, 9])[:k])
    # Golden-ratio steps spread consecutive labels far apart on the rainbow.
    spots = (np.arange(k) * 0.618034) % 1.0
    return plt.get_cmap("turbo")(0.05 + 0.9 * spots)


def _ink(colour):
    """A cluster colour dark enough to read as text on white: its hue, lightness at most 0.4."""
    import colorsys

    h, l, sat = colorsys.rgb_to_hls(*mcolors.to_rgb(colour))
    return mcolors.to_hex(colorsys.hls_to_rgb(h, min(l, 0.4), sat))


def _text_width(text, size):
    """The width in points of `text` at `size` points."""
    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextToPath

    return TextToPath().get_text_width_height_descent(text, FontProperties(size=size), ismath=False)[0]


def _label_rows(centres, size, rows=_LABEL_ROWS):
    """The row of each label set along an axis: 0 next to it, -1 when no row has room.

    `centres` are where the labels belong along the axis, in points; each
    label takes a line of `size`-point text there (a label beside an axis
    is written across it). A label goes into the first row in which it
    clears the last label placed, so neighbours are staggered.
    """
    extent = 1.3 * size  # a line of text with a little air
    out = np.full(len(centres), -1, dtype=np.intp)
    ends = np.full(rows, -np.inf)
    for i in np.argsort(centres, kind="stable"):
        for r in range(rows):
            if centres[i] - extent / 2 >= ends[r]:
                out[i], ends[r] = r, centres[i] + extent / 2
                break
    return out


def _row_step(texts, size):
    """Points between two rows of labels written across their axis."""
    return max((_text_width(t, size) for t in texts), default=0.0) + 4.0


def _stagger_ticks(axis, positions_pt, size):
    """Puts the tick labels of `axis` in rows, each tick's mark drawn out to its label.

    Labels with no room are blanked; returns their count.
    """
    ticks = axis.get_major_ticks(len(positions_pt))
    texts = [t.label1.get_text() for t in ticks]
    rows = _label_rows(np.asarray(positions_pt, dtype=float), size)
    step = _row_step(texts, size)
    for tick, row in zip(ticks, rows):
        if row < 0:
            tick.label1.set_text("")
            continue
        length = tick.tick1line.get_markersize()
        tick.set_pad(tick.get_pad() + row * step)
        tick.tick1line.set_markersize(length + row * step)
    return int(np.count_nonzero(rows < 0))


def _log_ticks(low, high):
    """Ticks for a log axis over [low, high] and the limits to show: at least two ticks.

    Whole decades when they give three ticks, else 1-3, 1-2-5 or finer
    steps; a range too narrow for two is widened to the steps around it.
    """
    finest = (1, 1.5, 2, 3, 4, 5, 6, 7, 8, 9)

    def steps(subs, a, b):
        decades = range(math.floor(math.log10(a)) - 1, math.ceil(math.log10(b)) + 1)
        return [m * 10.0**e for e in decades for m in subs if a * (1 - 1e-9) <= m * 10.0**e <= b * (1 + 1e-9)]

    for subs in ((1,), (1, 3), (1, 2, 5), finest):
        ticks = steps(subs, low, high)
        if len(ticks) >= 3:
            return ticks, (low, high)
    if len(ticks) < 2:
        around = steps(finest, low / 10, high * 10)
        low = max([t for t in around if t <= low] or [low])
        high = min([t for t in around if t >= high] or [high])
        ticks = steps(finest, low, high)
    return ticks, (low, high)


def _level(selection, level):
    levels = sorted(int(n) for n in selection.levels)
    if level is None:
        return selection.n_bands if selection.n_bands in levels else levels[0]
    if level not in levels:
        raise ValueError(f"level {level} was not reached (levels: {levels})")
    return int(level)


def _wavelengths(selection):
    """The wavelengths when every band has one and they run one way, else None."""
    values = getattr(selection, "wavelengths", None)
    if values is None:
        return None
    values = np.asarray(values, dtype=float).ravel()
    if values.size != selection.n_input or not np.all(np.isfinite(values)):
        return None
    steps = np.diff(values)
    if values.size > 1 and not (np.all(steps > 0) or np.all(steps < 0)):
        return None
    return values


def _numbering(first_band):
    return "0-based index" if first_band == 0 else f"numbered from {first_band}"


def _axis_text(selection, first_band=0):
    unit = getattr(selection, "wavelength_unit", "") or ""
    if _wavelengths(selection) is None:
        return f"band ({_numbering(first_band)})"
    return f"wavelength ({unit})" if unit else "wavelength"


def _positions(selection, first_band=0):
    """Where each input band sits on a spectral axis: its wavelength, else its number."""
    values = _wavelengths(selection)
    return np.arange(selection.n_input, dtype=float) + first_band if values is None else values


def _edges(x):
    """Cell edges around positions: halfway to each neighbour."""
    if x.size == 1:
        return np.array([x[0] - 0.5, x[0] + 0.5])
    middle = (x[1:] + x[:-1]) / 2
    return np.concatenate([[2 * x[0] - middle[0]], middle, [2 * x[-1] - middle[-1]]])


def _gaps(x):
    """Stretches of the axis with no band: where the bands are far more than their usual step apart.

    A cube with its water-absorption bands removed has such gaps; each band
    keeps a cell of the usual width beside one, the rest is a gap.
    """
    xs = np.sort(x)
    if xs.size < 3:
        return []
    steps = np.diff(xs)
    usual = float(np.median(steps))
    return [(xs[i] + usual / 2, xs[i + 1] - usual / 2) for i in np.flatnonzero(steps > 1.5 * usual)]


def _band_name(selection, band, first_band=0):
    values = getattr(selection, "wavelengths", None)
    if values is not None and np.isfinite(values[band]):
        unit = getattr(selection, "wavelength_unit", "") or ""
        return f"band {band + first_band} ({values[band]:.5g}{' ' + unit if unit else ''})"
    return f"band {band + first_band}"


def _method_name(method):
    if method in (1, "mi", "1"):
        return "mutual information"
    if method in (2, "kl", "2"):
        return "histogram divergence"
    return str(method)


def _figure(ax, size):
    if ax is None:
        figure = plt.figure(figsize=size)
        return figure, figure.add_subplot()
    return ax.figure, ax


def _compact(numbers):
    """Numbers as runs: [12, 13, 14, 20] -> "12-14, 20"; a range only where every number in it is there."""
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in _runs(numbers))


def _runs(bands):
    """Runs of consecutive band indices, as (first, last) pairs."""
    bands = np.sort(np.asarray(list(bands), dtype=np.intp))
    if bands.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(bands) != 1)
    starts = np.concatenate([[0], breaks + 1])
    ends = np.concatenate([breaks, [bands.size - 1]])
    return [(int(bands[s]), int(bands[e])) for s, e in zip(starts, ends)]


def _valid_pixels(view, kept, nodata):
    """True for the pixels that hold data in every kept band."""
    valid = np.ones(view.shape[1:], dtype=bool)
    for b in kept:
        band = view[b]
        if band.dtype.kind == "f":
            valid &= np.isfinite(band)
        if nodata is not None and not np.isnan(nodata):
            valid &= band != nodata
    return valid


def _spectrum_from_cube(selection, cube, band_axis, nodata):
    view, _ = cube_view(cube, band_axis, selection.n_input)
    if view.shape[0] != selection.n_input:
        raise ValueError(f"the cube has {view.shape[0]} bands, the selection {selection.n_input}")
    kept = np.asarray(selection.kept, dtype=np.intp)
    valid = _valid_pixels(view, kept, nodata)
    stats = {name: np.full(selection.n_input, np.nan) for name in ("mean", "p5", "p95")}
    if not valid.any():
        return stats
    for b in kept:
        values = view[b][valid].astype(np.float64)
        stats["mean"][b] = values.mean()
        stats["p5"][b], stats["p95"][b] = np.percentile(values, [5, 95])
    return stats


def plot_spectrum(selection, cube=None, level=None, ax=None, band_axis=None, nodata=None, first_band=0):
    """The mean spectrum, the chosen bands of a level and the bands each stands for.

    The mean of the valid pixels is drawn with their 5-95 percentile band;
    bands excluded (or constant) are shaded dark grey, bands folded into
    another light grey. Each chosen band is a vertical line, in its
    cluster's colour, labelled above the axes with its band number (close
    neighbours in staggered rows). A strip beneath the axes gives every band
    the colour of its cluster (a triangle marks the representatives), so one
    sees which bands each chosen band stands for. Each band's signal to
    noise, when known, is a dotted curve on a log scale at the right. The
    legend is below the strip, off the data.

    Parameters
    ----------
    selection : Selection
    cube : array_like, optional
        The cube the selection was made on. Its statistics are taken over
        the pixels that hold data in every kept band. Without it,
        ``selection.spectrum`` (saved in a run folder) is used when there;
        with neither, only the chosen bands and the strip are drawn.
    level : int, optional
        The level whose bands and clusters are shown.
    ax : matplotlib.axes.Axes, optional
        Where to draw; its lower part becomes the strip, and the labels go
        above it.
    band_axis : int, optional
        The axis of `cube` that counts its bands: found where only one end
        axis holds the selection's bands, else to be given.
    nodata : float, optional
        Samples of this value (and NaN or infinite ones) are not data.
    first_band : int, default 0
        The number of the first band in labels and on a band axis: 0 for the
        selection's indices, 1 for the cube's own numbering.

    Returns
    -------
    matplotlib.figure.Figure
        The x axis is the wavelength when every band has one (ascending or
        descending), else the band number. The chosen-band lines have the gid
        ``"chosen"`` and their labels the gid ``"chosen label"``; the strip is
        a ``QuadMesh`` holding the labels, in the second axes.
    """
    level = _level(selection, level)
    x = _positions(selection, first_band)
    edges = _edges(x)
    low, high = min(edges[0], edges[-1]), max(edges[0], edges[-1])

    labels = selection.labels(level)
    representatives = np.asarray(selection.representatives(level), dtype=np.intp)
    colours = cluster_colours(len(representatives))
    chosen = representatives[np.argsort(x[representatives], kind="stable")]
    size = 7.0 if chosen.size <= 20 else 6.0
    texts = [str(b + first_band) for b in chosen]

    # The labels' rows depend on the width of the axes, hence the layout first.
    width, left, right = 10.0, 0.95, 0.95
    if ax is None:
        axes_width = width - left - right
    else:
        axes_width = ax.get_position().width * ax.figure.get_figwidth()
    centres = (x[chosen] - low) / (high - low) * axes_width * 72
    rows = _label_rows(centres, size)
    step = _row_step(texts, size)
    above = 3.0 + (rows.max() + 1) * step if rows.size else 0.0  # points taken by the labels
    if ax is None:
        main, strip_height, gap, below = 3.0, 0.28, 0.1, 0.95  # inches
        top = (above + 30.0) / 72
        height = top + main + gap + strip_height + below
        figure = plt.figure(figsize=(width, height))
        ax = figure.add_axes([left / width, (below + strip_height + gap) / height, axes_width / width, main / height])
        strip_box = [left / width, below / height, axes_width / width, strip_height / height]
    else:
        figure = ax.figure
        box = ax.get_position()
        ax.set_position([box.x0, box.y0 + 0.16 * box.height, box.width, 0.84 * box.height])
        strip_box = [box.x0, box.y0, box.width, 0.1 * box.height]
    strip = figure.add_axes(strip_box, sharex=ax)

    stats = None
    if cube is not None:
        stats = _spectrum_from_cube(selection, cube, band_axis, nodata)
    elif getattr(selection, "spectrum", None) is not None:
        stats = {k: np.asarray(selection.spectrum[k], dtype=float) for k in ("mean", "p5", "p95")}
    handles = []
    if stats is not None:
        (mean,) = ax.plot(x, stats["mean"], color="black", linewidth=1.0, label="mean", zorder=3)
        band = ax.fill_between(x, stats["p5"], stats["p95"], color="tab:blue", alpha=0.25,
                               linewidth=0, label="5-95 percentile", zorder=2)
        handles += [mean, band]
        ax.set_ylabel("sample value")
    else:
        ax.set_yticks([])

    # Runs of bands share one span, so that 400 greyed bands are a few patches.
    for bands, grey, text in ((selection.excluded, _EXCLUDED_GREY, "excluded"),
                              (selection.folded, _FOLDED_GREY, "folded")):
        for first, last in _runs(bands):
            a, b = sorted((edges[first], edges[last + 1]))
            ax.axvspan(a, b, color=grey, linewidth=0, zorder=1, gid=text)
        if bands:
            handles.append(Patch(color=grey, label=text))

    on_top = transforms.blended_transform_factory(ax.transData, ax.transAxes)
    for b, text, row in zip(chosen, texts, rows):
        colour = colours[labels[b]]
        ax.axvline(x[b], color=colour, linewidth=0.9, gid="chosen", zorder=4)
        if row < 0:
            continue
        ax.annotate(text, xy=(x[b], 1.0), xycoords=on_top, xytext=(0, 3.0 + row * step),
                    textcoords="offset points", rotation=90, ha="center", va="bottom", fontsize=size,
                    annotation_clip=False, gid="chosen label",
                    arrowprops=dict(arrowstyle="-", color=colour, linewidth=0.6, shrinkA=0, shrinkB=0,
                                    relpos=(0.5, 0.0)))
    # No curve or cell runs across a stretch with no band.
    gaps = _gaps(x)
    for a, b in gaps:
        ax.axvspan(a, b, color=ax.get_facecolor(), linewidth=0, zorder=3.5, gid="no band")
        strip.axvspan(a, b, color="white", linewidth=0, zorder=3, gid="no band")
    ax.set_xlim(low, high)
    ax.set_title(f"{chosen.size} chosen bands (level {level})", pad=above + 4)
    ax.tick_params(labelbottom=False)

    cells = np.ma.masked_less(labels, 0)[np.newaxis, :]
    order = np.argsort(x)
    strip.pcolormesh(np.sort(edges), [0, 1], cells[:, order],
                     cmap=mcolors.ListedColormap(colours), vmin=-0.5, vmax=len(colours) - 0.5,
                     shading="flat")
    strip.set_facecolor(_EXCLUDED_GREY)
    strip.plot(x[representatives], np.full(representatives.size, 0.5), "v", color="black",
               markersize=3, linestyle="none")
    strip.set_ylim(0, 1)
    strip.set_yticks([])
    strip.set_ylabel("clusters", rotation=0, ha="right", va="center", fontsize=_SMALL)
    strip.set_xlabel(_axis_text(selection, first_band))
    if _wavelengths(selection) is None:
        strip.xaxis.set_major_locator(ticker.MaxNLocator(integer=True))

    # Each band's signal to noise, on a scale of its own at the right.
    snr = np.asarray(getattr(selection, "snr", np.full(selection.n_input, np.nan)), dtype=float)
    shown = np.isfinite(snr) & (snr > 0)
    if shown.any():
        right = ax.twinx()
        xs, ys = x[order], np.where(shown, snr, np.nan)[order]
        # A break in the curve at each gap.
        at = np.searchsorted(xs, [(a + b) / 2 for a, b in gaps])
        xs, ys = np.insert(xs, at, np.nan), np.insert(ys, at, np.nan)
        line = right.plot(xs, ys, color="0.45", linewidth=0.7, linestyle=":", gid="snr",
                          label="signal to noise (right)")
        right.set_yscale("log")
        spots, limits = _log_ticks(snr[shown].min() / 1.1, snr[shown].max() * 1.1)
        right.set_ylim(*limits)
        right.yaxis.set_major_locator(ticker.FixedLocator(spots))
        right.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        right.yaxis.set_minor_locator(ticker.NullLocator())
        right.set_ylabel("signal to noise", fontsize=_SMALL, color="0.35")
        right.tick_params(labelsize=_SMALL, colors="0.35")
        handles += line
    if handles:
        # Below the strip's axis label: off the data.
        under = strip.transAxes + transforms.ScaledTranslation(0, -40 / 72, figure.dpi_scale_trans)
        strip.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.0), bbox_transform=under,
                     ncol=len(handles), fontsize=_SMALL, frameon=False)
    return figure


def _tree_message(selection):
    stop = getattr(selection, "stop", None)
    if stop:
        return (f"tree not complete: the clustering stopped at {stop['level']} clusters "
                f"({stop.get('message', stop['reason'])})")
    return "tree not complete: no merge tree was kept"


def _node_members(Z, n):
    """The leaves (positions in `clustered`) under every node of a linkage."""
    members = [np.array([i]) for i in range(n)]
    for a, b in Z[:, :2].astype(np.intp):
        members.append(np.concatenate([members[a], members[b]]))
    return members


def plot_dendrogram(selection, level=None, ax=None, leaf_label="band", first_band=0):
    """The merge tree of the selection, cut at a level.

    Links inside one cluster of the level take its colour, the links above
    the cut grey; the cut is a dashed line halfway between the merge that
    leaves `level` clusters and the next one. Leaves holding a
    representative are marked with a triangle and a bold label. With more
    than 60 bands the tree is truncated to its last merges (SciPy's
    ``truncate_mode="lastp"``, never fewer leaves than clusters); a leaf
    that stands for several bands lists them when the list is short
    ("12-18", "40, 97") and else gives their count ("7 bands"). Leaf labels
    are dropped when there are still more than 60 leaves.

    When the tree was not completed (``selection.linkage`` is None), the
    axes say where and why the clustering stopped instead.

    Parameters
    ----------
    selection : Selection
    level : int, optional
    ax : matplotlib.axes.Axes, optional
    leaf_label : {'band', 'wavelength'}, default 'band'
        Label leaves by band index or by wavelength (when known).
    first_band : int, default 0
        The number of the first band in labels and on a band axis: 0 for the
        selection's indices, 1 for the cube's own numbering.

    Returns
    -------
    matplotlib.figure.Figure
        SciPy's dendrogram dictionary is kept on the axes as
        ``ax.dendrogram`` (None without a tree).
    """
    if leaf_label not in ("band", "wavelength"):
        raise ValueError(f"leaf_label must be 'band' or 'wavelength', not {leaf_label!r}")
    level = _level(selection, level)
    Z = getattr(selection, "linkage", None)
    clustered = np.asarray(selection.clustered, dtype=np.intp)
    n = clustered.size
    leaves_shown = n if n <= _MAX_LEAF_LABELS else min(n, max(level, _MAX_LEAF_LABELS // 2))
    width = min(16.0, 4.0 + 0.14 * leaves_shown)
    created = ax is None
    figure, ax = _figure(ax, (width, 4.8))
    ax.dendrogram = None
    if Z is None or n < 2:
        ax.text(0.5, 0.5, _tree_message(selection), ha="center", va="center", wrap=True,
                transform=ax.transAxes)
        ax.set_axis_off()
        return figure
    Z = np.asarray(Z, dtype=float)

    labels = selection.labels(level)[clustered]
    colours = [mcolors.to_hex(c) for c in cluster_colours(len(selection.representatives(level)))]
    members = _node_members(Z, n)
    representatives = set(int(r) for r in selection.representatives(level))

    def cluster_of(node):
        found = np.unique(labels[members[node]])
        # Bands left out of the level (weak ones) are in no cluster of it.
        return int(found[0]) if found.size == 1 and found[0] >= 0 else None

    def link_colour(node):
        c = cluster_of(node)
        return _OTHER_LINKS if c is None else colours[c]

    wavelengths = getattr(selection, "wavelengths", None)

    def leaf_text(node):
        if node >= n:
            listed = _compact(clustered[members[node]] + first_band)
            return listed if len(listed) <= 11 else f"{members[node].size} bands"
        band = int(clustered[node])
        if leaf_label == "wavelength" and wavelengths is not None and np.isfinite(wavelengths[band]):
            return f"{wavelengths[band]:g}"
        return str(band + first_band)

    truncate = {} if n <= _MAX_LEAF_LABELS else {"truncate_mode": "lastp", "p": leaves_shown}
    tree = hierarchy.dendrogram(
        Z, ax=ax, link_color_func=link_colour, leaf_label_func=leaf_text,
        no_labels=leaves_shown > _MAX_LEAF_LABELS, leaf_rotation=90,
        leaf_font_size=8 if leaves_shown <= 30 else 6, above_threshold_color=_OTHER_LINKS,
        **truncate)
    ax.dendrogram = tree

    heights = Z[:, 2]
    cut_at = _cut_of(Z, labels, level)
    merges = n - cut_at  # merges done when the level's cut is made
    if merges <= 0:
        cut = heights.min() / 2
    elif merges >= n - 1:
        cut = heights.max() * 1.05
    else:
        cut = (heights[merges - 1] + heights[merges]) / 2
    ax.axhline(cut, color="black", linestyle="--", linewidth=0.9)
    ax.text(1.0, cut, f" {cut_at} clusters", transform=transforms.blended_transform_factory(
        ax.transAxes, ax.transData), va="center", ha="left", fontsize="small", clip_on=False)

    leaf_x = 5.0 + 10.0 * np.arange(len(tree["leaves"]))
    marked = [i for i, node in enumerate(tree["leaves"])
              if representatives.intersection(clustered[members[node]].tolist())]
    ax.plot(leaf_x[marked], np.zeros(len(marked)), "^", color="black", markersize=5,
            clip_on=False, zorder=5, gid="representatives")
    if leaves_shown <= _MAX_LEAF_LABELS:
        for i, text in enumerate(ax.get_xticklabels()):
            c = cluster_of(tree["leaves"][i])
            text.set_color(_OTHER_LINKS if c is None else _ink(colours[c]))
            if i in marked:
                text.set_fontweight("bold")
    ax.set_ylabel("merge height (Ward)")
    ax.set_xlabel("wavelength" if leaf_label == "wavelength" and wavelengths is not None
                  else f"band ({_numbering(first_band)})")
    dropped = cut_at - level
    ax.set_title(f"merge tree of {n} bands ({_method_name(selection.method)}), cut at {cut_at} clusters"
                 + (f"\n{level} kept, {dropped} of weak bands alone left out" if dropped else ""))
    if created:
        figure.tight_layout()
    return figure


def _cut_of(Z, labels, level):
    """The clusters of the tree's cut that made `level`: `level` itself, or more where the clusters
    of weak bands alone (label -1) were left out of it."""
    if (labels >= 0).all():
        return level
    for count in range(level + 1, len(labels) + 1):
        cut = hierarchy.cut_tree(Z, n_clusters=count).ravel()
        kept = {int(c) for c in np.unique(cut[labels >= 0])}
        if len(kept) == level and not kept & {int(c) for c in np.unique(cut[labels < 0])}:
            return count
    return level


def plot_distances(selection, level=None, ax=None, first_band=0):
    """The band distance matrix as a heatmap, the clusters of a level outlined.

    Rows and columns are the clustered bands in ascending order. Every run
    of consecutive bands (in that order) that belong to one cluster is
    outlined by a square on the diagonal in the cluster's colour, so a
    cluster split into several runs has several squares. The
    representatives are the ticks of both axes.

    Parameters
    ----------
    selection : Selection
    level : int, optional
    ax : matplotlib.axes.Axes, optional
    first_band : int, default 0
        The number of the first band in labels and on a band axis: 0 for the
        selection's indices, 1 for the cube's own numbering.

    Returns
    -------
    matplotlib.figure.Figure
        The heatmap is the axes' one ``AxesImage``; the colour bar is added
        beside the axes.
    """
    level = _level(selection, level)
    figure, ax = _figure(ax, (7.5, 6.2))
    clustered = np.asarray(selection.clustered, dtype=np.intp)
    order = np.argsort(clustered, kind="stable")
    bands = clustered[order]
    matrix = np.asarray(selection.distances)[np.ix_(order, order)]
    # The zero diagonal would take the bottom of the colour scale; the scale
    # spans the distances between different bands instead.
    off = matrix[~np.eye(bands.size, dtype=bool)]
    off = off[np.isfinite(off)]
    scale = {"vmin": off.min(), "vmax": off.max()} if off.size else {}
    image = ax.imshow(matrix, cmap="viridis", interpolation="nearest", origin="upper", **scale)
    figure.colorbar(image, ax=ax, label=f"distance ({_method_name(selection.method)})")

    labels = selection.labels(level)[bands]
    representatives = selection.representatives(level)
    colours = cluster_colours(len(representatives))
    width = 1.6 if bands.size <= 100 else 1.0
    # A white rim keeps dark cluster colours visible on a dark heatmap.
    rim = [patheffects.withStroke(linewidth=width + 1.6, foreground="white")]
    if bands.size:
        breaks = np.flatnonzero(np.diff(labels) != 0)
        starts = np.concatenate([[0], breaks + 1])
        ends = np.concatenate([breaks, [bands.size - 1]])
        for s, e in zip(starts, ends):
            if labels[s] < 0:
                continue
            ax.add_patch(Rectangle((s - 0.5, s - 0.5), e - s + 1, e - s + 1, fill=False,
                                   edgecolor=colours[labels[s]], linewidth=width,
                                   path_effects=rim))

    where = np.sort(np.searchsorted(bands, representatives))
    names = [str(b + first_band) for b in bands[where]]
    size = 8.0 if len(where) <= 20 else 6.0
    ax.set_xticks(where, names, rotation=90, fontsize=size)
    ax.set_yticks(where, names, fontsize=size)
    # Where the cells land once the image keeps its aspect: ticks closer
    # than a line of text go in staggered rows.
    ax.apply_aspect()
    box = ax.get_position()
    cell = box.width * figure.get_figwidth() * 72 / max(bands.size, 1)
    _stagger_ticks(ax.xaxis, (where + 0.5) * cell, size)
    _stagger_ticks(ax.yaxis, (where + 0.5) * cell, size)
    ax.set_xlabel(f"representative band ({_numbering(first_band)})")
    ax.set_ylabel(f"representative band ({_numbering(first_band)})")
    ax.set_title(f"distances of {bands.size} bands, {len(representatives)} clusters")
    return figure


def _scaled(band, nodata):
    """A band scaled to 0..1 between its 2nd and 98th percentiles, and those two.

    No-data pixels are 0, and so is a band that is flat between them.
    """
    band = np.asarray(band, dtype=np.float64)
    valid = np.isfinite(band)
    if nodata is not None and not np.isnan(nodata):
        valid &= band != nodata
    out = np.zeros(band.shape)
    if not valid.any():
        return out, (0.0, 0.0)
    low, high = np.percentile(band[valid], [2, 98])
    if high > low:
        out[valid] = np.clip((band[valid] - low) / (high - low), 0, 1)
    return out, (low, high)


def _composite_bands(selection, chosen, rgb):
    if rgb is not None:
        rgb = [int(b) for b in rgb]
        if len(rgb) != 3 or not all(0 <= b < selection.n_input for b in rgb):
            raise ValueError(f"rgb must be three band indices below {selection.n_input}, not {rgb}")
        return rgb
    # Red from the longest wavelength, blue from the shortest, as the eye would.
    x = _positions(selection)
    ordered = chosen[np.argsort(x[chosen], kind="stable")]
    last = ordered.size - 1
    return [int(ordered[last]), int(ordered[last // 2]), int(ordered[0])]


def plot_bands(selection, cube, level=None, rgb=None, band_axis=None, nodata=None, first_band=0):
    """The chosen bands as grey images and a false-colour composite of three.

    Each band is shown between its 2nd and 98th percentiles. The composite
    takes red, green and blue from `rgb`, or else from the chosen bands at
    the longest, middle and shortest wavelengths (band indices without
    wavelengths), each channel scaled from its 2nd-98th percentiles to 0..1.

    Parameters
    ----------
    selection : Selection
    cube : array_like
        The cube of images (3 dimensions) the selection was made on.
    level : int, optional
    rgb : sequence of three int, optional
        The band indices for red, green and blue.
    band_axis : int, optional
        The axis of `cube` that counts its bands: found where only one end
        axis holds the selection's bands, else to be given.
    nodata : float, optional
        Samples of this value (and NaN or infinite ones) are shown black.
    first_band : int, default 0
        The number of the first band in labels and on a band axis: 0 for the
        selection's indices, 1 for the cube's own numbering.

    Returns
    -------
    matplotlib.figure.Figure
        One axes per chosen band (ascending), then the composite, whose
        axes have the label ``"composite"``.
    """
    level = _level(selection, level)
    view, _ = cube_view(cube, band_axis, selection.n_input)
    if view.ndim != 3:
        raise ValueError(f"plot_bands needs a cube of images (3 dimensions), not {view.ndim}")
    if view.shape[0] != selection.n_input:
        raise ValueError(f"the cube has {view.shape[0]} bands, the selection {selection.n_input}")
    chosen = np.sort(np.asarray(selection.levels[level], dtype=np.intp))
    channels = _composite_bands(selection, chosen, rgb)

    panels = chosen.size + 1
    columns = min(panels, 6)
    rows = math.ceil(panels / columns)
    aspect = view.shape[1] / max(view.shape[2], 1)
    figure, axes = plt.subplots(rows, columns, squeeze=False,
                                figsize=(2.6 * columns, 0.4 + 2.4 * rows * min(max(aspect, 0.4), 2.5)))
    axes = axes.ravel()
    for ax, b in zip(axes, chosen):
        ax.imshow(_scaled(view[b], nodata)[0], cmap="gray", vmin=0, vmax=1, interpolation="nearest")
        ax.set_title(_band_name(selection, int(b), first_band), fontsize="small")
    ax = axes[chosen.size]
    composite = np.dstack([_scaled(view[b], nodata)[0] for b in channels])
    ax.imshow(composite, interpolation="nearest")
    ax.set_label("composite")
    ax.set_title("R {} G {} B {}".format(*(c + first_band for c in channels)), fontsize="small")
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
    for ax in axes[panels:]:
        ax.set_axis_off()
    figure.suptitle(f"{chosen.size} chosen bands (level {level})")
    return figure


def plot_choices(selection, ax=None, first_band=0):
    """The bands chosen at every level, as one grid: a row per level, a column per band chosen at any.

    A dark cell marks a band chosen at that level, so a band that stays
    chosen from level to level is a column of cells and a band that gives
    way shows where. Columns are the bands in ascending order, labelled
    with their numbers (close ones in staggered rows).

    Parameters
    ----------
    selection : Selection
    ax : matplotlib.axes.Axes, optional
    first_band : int, default 0
        The number of the first band in the labels: 0 for the selection's
        indices, 1 for the cube's own numbering.

    Returns
    -------
    matplotlib.figure.Figure
        The grid is the axes' ``QuadMesh``: rows are the levels in ascending
        order, columns the bands chosen at one level or more, ascending;
        chosen cells hold 1, the rest 0.
    """
    levels = sorted(int(n) for n in selection.levels)
    bands = np.unique(np.concatenate([np.asarray(selection.levels[n], dtype=np.intp) for n in levels]))
    size = 7.0 if bands.size <= 40 else 6.0
    texts = [str(b + first_band) for b in bands]
    created = ax is None
    if created:
        width = 10.0
        figure = plt.figure(figsize=(width, min(8.0, 1.9 + 0.16 * len(levels))))
        ax = figure.add_axes([0.9 / width, 0.2, (width - 1.4) / width, 0.6])
    figure = ax.figure
    grid = np.array([np.isin(bands, selection.levels[n]) for n in levels], dtype=float)
    ax.pcolormesh(np.arange(bands.size + 1) - 0.5, np.arange(len(levels) + 1) - 0.5, grid,
                  cmap=mcolors.ListedColormap(["#f4f4f4", "#1f3b73"]), vmin=0, vmax=1,
                  edgecolors="white", linewidth=0.5, shading="flat")
    ax.set_xlim(-0.5, bands.size - 0.5)
    ax.set_ylim(-0.5, len(levels) - 0.5)
    box = ax.get_position()
    # Every level a tick while the rows are tall enough for a line of text.
    row_points = box.height * figure.get_figheight() * 72 / len(levels)
    step = max(1, math.ceil(1.3 * _SMALL / row_points))
    shown = list(range(len(levels)))[::-1][::step]
    ax.set_yticks(shown, [str(levels[i]) for i in shown], fontsize=_SMALL)
    ax.set_xticks(np.arange(bands.size), texts, rotation=90, fontsize=size)
    ax.tick_params(length=2)
    column_points = box.width * figure.get_figwidth() * 72 / max(bands.size, 1)
    _stagger_ticks(ax.xaxis, (np.arange(bands.size) + 0.5) * column_points, size)
    ax.set_xlabel(f"band chosen at some level ({_numbering(first_band)})")
    ax.set_ylabel("level (clusters)")
    ax.set_title(f"bands chosen at each level, {levels[-1]} down to {levels[0]}")
    return figure
