"""The figures of corvane.plotting, checked on the Matplotlib objects they hold."""

import itertools
import os
import subprocess
import sys
import warnings
from unittest import mock

import numpy as np
import pytest

import corvane
from conftest import early_stop

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.collections import QuadMesh  # noqa: E402
from matplotlib.image import AxesImage  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from matplotlib.text import Text  # noqa: E402
from scipy.cluster import hierarchy  # noqa: E402

from conftest import read_envi, scene_header  # noqa: E402
from corvane import plotting  # noqa: E402
from corvane.evaluation import plot_levels  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def chosen_lines(figure):
    return [line for line in figure.axes[0].lines if line.get_gid() == "chosen"]


def scaled(band):
    low, high = np.percentile(band, [2, 98])
    return np.clip((band.astype(float) - low) / (high - low), 0, 1)


def smooth_cube(bands, shape=(20, 20), seed=3):
    """Bands that drift slowly from one spatial pattern to another, with a little noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0 : shape[0], 0 : shape[1]] / shape[0]
    t = np.linspace(0, 1, bands)
    cube = np.sin(4 * x[..., None] + 5 * t) + np.cos(5 * y[..., None] * (1 + t)) + 2
    return (cube * 1000 + rng.normal(0, 3, shape + (bands,))).astype(np.float32)


@pytest.mark.parametrize("wavelengths", [None, np.linspace(400, 1000, 18), np.linspace(1000, 400, 18)])
def test_spectrum_lines_strip_and_statistics(scene, wavelengths):
    cube = scene.copy()
    cube[0, 0, 7] = 9999  # one no-data sample takes its whole pixel out
    selection = corvane.select_bands(cube, 4, levels_from=6, nodata=9999, exclude=[0, 1],
                                     wavelengths=wavelengths, band_axis=-1)
    x = np.arange(18.0) if wavelengths is None else wavelengths
    for level in (4, 6):
        figure = plotting.plot_spectrum(selection, cube, level=level, nodata=9999)
        xs = sorted(line.get_xdata()[0] for line in chosen_lines(figure))
        np.testing.assert_allclose(xs, np.sort(x[selection.levels[level]]))
        # The strip holds each band's cluster, in the order of the x axis; excluded bands masked.
        (mesh,) = [c for c in figure.axes[1].collections if isinstance(c, QuadMesh)]
        cells = mesh.get_array().reshape(-1)
        order = np.argsort(x)
        labels = selection.labels(level)[order]
        np.testing.assert_array_equal(np.ma.getmaskarray(cells), labels < 0)
        np.testing.assert_array_equal(cells.compressed(), labels[labels >= 0])

    pixels = cube.reshape(-1, 18)[1:].astype(float)  # the pixel with no data is the first
    expected = np.where(np.isin(np.arange(18), selection.kept), pixels.mean(axis=0), np.nan)
    (mean,) = [line for line in figure.axes[0].lines if line.get_label() == "mean"]
    np.testing.assert_allclose(mean.get_xdata(), x)
    np.testing.assert_allclose(mean.get_ydata(), expected)

    # Without a cube the statistics saved with a run are drawn; with neither, no curve.
    selection.spectrum = {"mean": np.arange(18.0), "p5": np.zeros(18), "p95": np.full(18, 30.0)}
    (mean,) = [l for l in plotting.plot_spectrum(selection).axes[0].lines if l.get_label() == "mean"]
    np.testing.assert_array_equal(mean.get_ydata(), np.arange(18.0))
    selection.spectrum = None
    bare = plotting.plot_spectrum(selection)
    assert not [line for line in bare.axes[0].lines if line.get_label() == "mean"]
    assert len(chosen_lines(bare)) == 4


def test_dendrogram_leaves_colours_and_cut(scene):
    selection = corvane.select_bands(scene, 3, levels_from=7, exclude=[0, 5],
                                     wavelengths=np.linspace(400, 1000, 18), band_axis=-1)
    Z = selection.linkage
    heights = Z[:, 2]
    for level in (3, 5, 7):
        figure = plotting.plot_dendrogram(selection, level=level)
        ax = figure.axes[0]
        ticks = ax.get_xticklabels()
        leaves = [int(t.get_text()) for t in ticks]
        expected = selection.clustered[hierarchy.dendrogram(Z, no_plot=True)["leaves"]]
        assert leaves == expected.tolist()

        labels = selection.labels(level)
        colour_of = {}
        for band, tick in zip(leaves, ticks):
            colour_of.setdefault(labels[band], set()).add(tick.get_color())
        assert all(len(c) == 1 for c in colour_of.values())
        assert len(set().union(*colour_of.values())) == level
        if np.all(np.diff(heights) >= 0):
            flat = hierarchy.fcluster(Z, level, "maxclust")
            pairs = {(a, b) for a, b in zip(flat, labels[selection.clustered])}
            assert len(pairs) == level == len(set(flat))

        # The cut lies between the merge heights that leave `level` clusters.
        (cut,) = [line for line in ax.lines if line.get_linestyle() == "--"]
        merges = len(selection.clustered) - level
        assert heights[merges - 1] <= cut.get_ydata()[0] <= heights[merges]
        marked = [l for l in ax.lines if l.get_gid() == "representatives"][0]
        positions = (marked.get_xdata() - 5) / 10
        assert sorted(np.array(leaves)[positions.astype(int)]) == sorted(selection.representatives(level))

    figure = plotting.plot_dendrogram(selection, leaf_label="wavelength")
    shown = [float(t.get_text()) for t in figure.axes[0].get_xticklabels()]
    np.testing.assert_allclose(sorted(shown), np.sort(selection.wavelengths[selection.clustered]),
                               rtol=1e-5)


def test_heatmap_is_the_distance_matrix_and_outlines_cluster_runs(scene):
    selection = corvane.select_bands(scene, 4, exclude=[2, 9], band_axis=-1)
    figure = plotting.plot_distances(selection)
    ax = figure.axes[0]
    (image,) = [i for i in ax.get_images() if isinstance(i, AxesImage)]
    assert np.all(np.diff(selection.clustered) > 0)
    np.testing.assert_array_equal(image.get_array(), selection.distances)

    labels = selection.labels()[selection.clustered]
    boxes = [p for p in ax.patches if isinstance(p, Rectangle)]
    runs = 1 + np.count_nonzero(np.diff(labels))
    assert len(boxes) == runs
    covered = []
    for box in boxes:
        first = int(box.get_x() + 0.5)
        inside = labels[first : first + int(box.get_width())]
        assert np.all(inside == inside[0])
        covered.extend(range(first, first + inside.size))
    assert sorted(covered) == list(range(labels.size))

    ticks = [int(t.get_text()) for t in ax.get_xticklabels()]
    assert ticks == sorted(selection.representatives())
    np.testing.assert_array_equal(ax.get_xticks(), np.searchsorted(selection.clustered, ticks))


@pytest.mark.parametrize("rgb", [None, (17, 0, 9)])
def test_composite_channels_are_the_bands_scaled(scene, rgb):
    wavelengths = np.linspace(400, 1000, 18)
    selection = corvane.select_bands(scene, 5, wavelengths=wavelengths, wavelength_unit="nm", band_axis=-1)
    figure = plotting.plot_bands(selection, scene, rgb=rgb)
    chosen = selection.bands
    if rgb is None:
        by_wavelength = chosen[np.argsort(wavelengths[chosen])]
        rgb = (by_wavelength[-1], by_wavelength[2], by_wavelength[0])
    (composite,) = [ax for ax in figure.axes if ax.get_label() == "composite"]
    shown = composite.get_images()[0].get_array()
    assert shown.shape == scene.shape[:2] + (3,)
    for channel, band in enumerate(rgb):
        np.testing.assert_allclose(shown[..., channel], scaled(scene[..., band]))
    titles = [ax.get_title() for ax in figure.axes if ax.get_images() and ax is not composite]
    assert [int(t.split()[1]) for t in titles] == chosen.tolist()


def test_early_stop_draws_what_was_reached(scene):
    # Two bands at no distance that is a number from each other end the
    # clustering at 2 clusters with no whole tree.
    cube, options = early_stop(scene)
    with pytest.warns(RuntimeWarning):
        stopped = corvane.select_bands(cube, 1, levels_from=6, band_axis=-1, **options)
    assert stopped.linkage is None and min(stopped.levels) == 2
    figure = plotting.plot_dendrogram(stopped)
    texts = [t.get_text() for t in figure.axes[0].texts]
    assert texts == ["tree not complete: the clustering stopped at 2 clusters "
                     "(no distance left between the clusters is a number)"]
    assert len(chosen_lines(plotting.plot_spectrum(stopped, cube))) == 2
    boxes = [p for p in plotting.plot_distances(stopped).axes[0].patches if isinstance(p, Rectangle)]
    assert boxes and len(plotting.plot_bands(stopped, cube).axes[0].get_images()) == 1
    with pytest.raises(ValueError, match="not reached"):
        plotting.plot_spectrum(stopped, level=1)


def test_300_bands_draw_legibly():
    cube = smooth_cube(300)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # e.g. layout warnings
        selection = corvane.select_bands(cube, 12, levels_from=20, wavelengths=np.linspace(400, 2500, 300), band_axis=-1)
        figures = [plotting.plot_spectrum(selection, cube, level=20), plotting.plot_dendrogram(selection),
                   plotting.plot_distances(selection), plotting.plot_bands(selection, cube)]
        for figure in figures:
            figure.canvas.draw()
    assert len(chosen_lines(figures[0])) == 20
    leaves = figures[1].axes[0].dendrogram["leaves"]
    assert 12 <= len(leaves) <= 60  # truncated, yet every cluster has leaves of its own
    assert figures[2].axes[0].get_images()[0].get_array().shape == (300, 300)


def test_importing_corvane_leaves_matplotlib_out():
    code = (
        "import sys, corvane\n"
        "assert 'matplotlib' not in sys.modules\n"
        "assert corvane.plot_spectrum is corvane.plotting.plot_spectrum\n"
        "assert 'matplotlib' in sys.modules\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr


def test_bands_can_be_numbered_from_1(scene):
    # The report counts bands as the cube does; its figures must agree.
    s = corvane.select_bands(scene, 4, band_axis=-1)
    lines = chosen_lines(plotting.plot_spectrum(s, first_band=1))
    assert sorted(line.get_xdata()[0] for line in lines) == (s.bands + 1).tolist()
    ax = plotting.plot_distances(s, first_band=1).axes[0]
    assert [int(t.get_text()) for t in ax.get_xticklabels() if t.get_text()] == sorted(s.bands + 1)


def drawn_texts(figure):
    """Every text that drawing `figure` puts on the canvas, with its extent in pixels."""
    if not hasattr(figure.canvas, "get_renderer"):  # a Figure made without pyplot
        FigureCanvasAgg(figure)
    drawn = []
    draw = Text.draw

    def record(text, renderer):
        draw(text, renderer)
        if text.get_visible() and text.get_text().strip():
            # The text's own box: an annotation's would take in its leader line.
            drawn.append((text.get_text(), Text.get_window_extent(text, renderer)))

    with mock.patch.object(Text, "draw", record):
        figure.canvas.draw()
    return drawn


def overlaps(a, b, slack=1.0):
    return min(a.x1, b.x1) - max(a.x0, b.x0) > slack and min(a.y1, b.y1) - max(a.y0, b.y0) > slack


def layout_faults(figure):
    """Texts drawn over each other, legends on the axes and axes over other axes."""
    faults = [f"{a!r} over {b!r}" for (a, ba), (b, bb) in itertools.combinations(drawn_texts(figure), 2)
              if overlaps(ba, bb)]
    renderer = figure.canvas.get_renderer()
    boxes = [ax.bbox for ax in figure.axes if ax.get_visible() and ax.axison]
    where = lambda box: "axes at " + ", ".join(f"{v:.0f}" for v in box.extents)
    legends = [ax.get_legend() for ax in figure.axes if ax.get_legend()] + figure.legends
    for legend in legends:
        box = legend.get_window_extent(renderer)
        faults += [f"legend over {where(axes)}" for axes in boxes if overlaps(box, axes)]
    for a, b in itertools.combinations(boxes, 2):
        if overlaps(a, b) and not np.allclose(a.extents, b.extents):  # a twin shares its axes' box
            faults.append(f"{where(a)} over {where(b)}")
    return faults


def every_figure(selection, cube, first_band=0):
    levels = sorted(selection.levels)
    figures = {
        f"spectrum at level {levels[0]}": plotting.plot_spectrum(selection, cube, level=levels[0], first_band=first_band),
        f"spectrum at level {levels[-1]}": plotting.plot_spectrum(selection, level=levels[-1], first_band=first_band),
        "dendrogram": plotting.plot_dendrogram(selection, first_band=first_band),
        "distances": plotting.plot_distances(selection, first_band=first_band),
        "bands": plotting.plot_bands(selection, cube, first_band=first_band),
        "choices": plotting.plot_choices(selection, first_band=first_band),
    }
    result = corvane.evaluate(cube, selection, baselines=("even",), workers=1, band_axis=-1)
    figures["evaluation"] = plot_levels(result, metric="nrmse")
    return figures


def faults_of_every_figure(selection, cube):
    """Figure name -> its layout faults, for the figures that have some (bands numbered from 1)."""
    found = {}
    for name, figure in every_figure(selection, cube, first_band=1).items():
        faults = layout_faults(figure)
        if faults:
            found[name] = faults
        plt.close(figure)
    return found


@pytest.mark.parametrize(
    "bands,n_bands,levels_from,wavelengths",
    [(10, 3, 7, False), (60, 8, 30, True), (60, 12, 20, False), (300, 12, 40, True), (300, 30, 60, False)],
)
def test_no_text_overprints_another(bands, n_bands, levels_from, wavelengths):
    cube = smooth_cube(bands)
    w = np.linspace(400, 2500, bands) if wavelengths else None
    selection = corvane.select_bands(cube, n_bands, levels_from=levels_from, wavelengths=w, wavelength_unit="nm", band_axis=-1)
    assert faults_of_every_figure(selection, cube) == {}


def test_no_text_overprints_another_on_salinas_a():
    # Method 2 at 8 bands chooses neighbours (146 and 148, 202 and 203) and
    # has a spectrum that drops to the bottom of its axes.
    cube = read_envi(scene_header("salinas_a"))
    selection = corvane.select_bands(cube, 8, levels_from=20, band_axis=-1, options=corvane.Options.plain(method=2))
    assert {145, 147, 201, 202} <= set(selection.bands.tolist())
    assert faults_of_every_figure(selection, cube) == {}


def test_a_level_made_without_its_weak_bands_is_drawn_as_it_was_made():
    from test_steering import WEAK, weak_scene

    cube = weak_scene()
    selection = corvane.select_bands(cube, 8, levels_from=10, band_axis=-1)
    assert set(np.flatnonzero(selection.labels() == -1)) == WEAK
    ax = plotting.plot_dendrogram(selection).axes[0]
    assert ax.get_title().endswith("cut at 11 clusters\n8 kept, 3 of weak bands alone left out")
    grey = matplotlib.colors.to_rgba(plotting._OTHER_LINKS)
    weak_labels = [t for t in ax.get_xticklabels() if int(t.get_text()) in WEAK]
    assert len(weak_labels) == 3 and all(matplotlib.colors.to_rgba(t.get_color()) == grey for t in weak_labels)
    assert faults_of_every_figure(selection, cube) == {}


def test_no_cluster_colour_is_a_grey_of_the_figures(scene):
    for k in range(1, 61):
        rgb = plotting.cluster_colours(k)[:, :3]
        assert len(np.unique(rgb, axis=0)) == k
        assert (rgb.max(axis=1) - rgb.min(axis=1) >= 0.2).all(), k  # far from every grey
    selection = corvane.select_bands(scene, 4, levels_from=6, exclude=[0, 1], band_axis=-1)
    ax = plotting.plot_spectrum(selection, scene).axes[0]
    (span,) = [p for p in ax.patches if p.get_gid() == "excluded"]
    shade = np.array(span.get_facecolor()[:3])
    assert np.ptp(shade) == 0
    tree = plotting.plot_dendrogram(selection, level=4).axes[0]
    # A link per merge, each collection of one colour.
    links = np.concatenate([np.repeat(c.get_colors()[:1, :3], len(c.get_segments()), axis=0)
                            for c in tree.collections])
    greys = links[np.ptp(links, axis=1) == 0]
    assert len(links) == len(selection.clustered) - 1
    assert len(greys) == 4 - 1  # the merges above the cut
    assert np.all(greys != shade)


def test_count_axes_tick_at_whole_numbers_and_the_snr_axis_has_ticks(scene):
    selection = corvane.select_bands(smooth_cube(10), 3, levels_from=5, band_axis=-1)
    figure = plotting.plot_spectrum(selection)
    strip = figure.axes[1]
    low, high = strip.get_xlim()
    ticks = [t for t in strip.get_xticks() if low <= t <= high]
    assert len(ticks) >= 3 and all(t == int(t) for t in ticks)
    result = corvane.evaluate(scene, corvane.select_bands(scene, 5, levels_from=10, band_axis=-1), k=[5, 10, 16],
                              baselines=("even",), workers=1, band_axis=-1)
    ax = plot_levels(result, metric="nrmse").axes[0]
    ax.figure.canvas = FigureCanvasAgg(ax.figure)
    ax.figure.canvas.draw()
    low, high = ax.get_xlim()
    ticks = [t for t in ax.get_xticks() if low <= t <= high]
    assert len(ticks) >= 3 and all(t == int(t) for t in ticks), ticks

    # Signal to noise over a narrow range and over decades: labelled ticks, plain numbers.
    for snr in (np.linspace(12, 30, 10), np.geomspace(1.5, 3000, 10)):
        selection.snr = snr
        figure = plotting.plot_spectrum(selection)
        (right,) = [ax for ax in figure.axes if any(l.get_gid() == "snr" for l in ax.lines)]
        figure.canvas.draw()
        low, high = right.get_ylim()
        shown = [t for t in right.yaxis.get_major_ticks() if low <= t.get_loc() <= high]
        assert len(shown) >= 3, snr
        assert all(float(t.label2.get_text()) == pytest.approx(t.get_loc()) for t in shown)


def test_a_truncated_tree_says_what_each_leaf_holds():
    # Clustered on the distances alone, leaves hold bands from all over the spectrum.
    selection = corvane.select_bands(smooth_cube(300), 12, levels_from=20, band_axis=-1, spread=0)
    ax = plotting.plot_dendrogram(selection, first_band=1).axes[0]
    Z, clustered = selection.linkage, selection.clustered
    members = [[i] for i in range(len(clustered))]
    for a, b in Z[:, :2].astype(int):
        members.append(members[a] + members[b])
    texts = [t.get_text() for t in ax.get_xticklabels()]
    assert len(texts) == len(ax.dendrogram["leaves"]) < len(clustered)
    counted = 0
    for node, text in zip(ax.dendrogram["leaves"], texts):
        bands = sorted(clustered[members[node]] + 1)
        if text.endswith(" bands"):
            assert int(text.split()[0]) == len(bands)
            counted += 1
        else:  # a list, ranges only where every band of the range is there
            listed = []
            for part in text.split(", "):
                low, _, high = part.partition("-")
                listed += range(int(low), int(high or low) + 1)
            assert listed == bands, text
    assert counted


def test_the_level_grid_holds_the_bands_of_every_level(scene):
    selection = corvane.select_bands(scene, 3, levels_from=8, exclude=[4], band_axis=-1)
    ax = plotting.plot_choices(selection, first_band=1).axes[0]
    (mesh,) = [c for c in ax.collections if isinstance(c, QuadMesh)]
    levels = sorted(selection.levels)
    columns = np.unique(np.concatenate(list(selection.levels.values())))
    grid = np.asarray(mesh.get_array()).reshape(len(levels), columns.size)
    for row, level in zip(grid, levels):
        assert columns[row == 1].tolist() == selection.levels[level].tolist(), level
    assert [int(t.get_text()) for t in ax.get_xticklabels()] == (columns + 1).tolist()


def test_a_stretch_of_wavelengths_without_bands_is_left_blank(scene):
    # Bands 400-480 nm and 700-780 nm: nothing is measured in between.
    w = np.concatenate([np.arange(9) * 10.0 + 400, np.arange(9) * 10.0 + 700])
    figure = plotting.plot_spectrum(corvane.select_bands(scene, 4, wavelengths=w, band_axis=-1), scene)
    for ax in figure.axes[:2]:
        (blank,) = [p for p in ax.patches if p.get_gid() == "no band"]
        xs = np.asarray(blank.get_xy())[:, 0]
        assert (xs.min(), xs.max()) == pytest.approx((485, 695))
