"""A band selection run as one HTML page that needs nothing else to open.

The page holds the run record, the figures of the lowest level reached (each
drawn by :mod:`corvane.plotting` and embedded in the page), the chosen bands
of every level and the bands each of them stands for. Band numbers are the
cube's, counted from 1, as in the run folder's files.
"""

import base64
import html
import io
import json
import math
import os
import pathlib
import re
import tempfile
import warnings

import numpy as np

_METHODS = {
    1: "1: mutual information of the bands' grey levels",
    2: "2: symmetric Kullback-Leibler divergence of the band histograms",
}

# ENVI data files beside a header carry one of these endings (or none).
_ENVI_DATA_ENDINGS = ("", ".img", ".dat", ".raw", ".bsq", ".bil", ".bip", ".bin", ".envi")

_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 72em; padding: 0 1em; color: #222; }
h1 { font-size: 1.5em; }
h2 { font-size: 1.2em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.num { text-align: right; }
.stop { border: 2px solid #b30000; background: #fff0f0; padding: 0.6em 1em; }
.note { color: #8a4b00; }
figure { margin: 1em 0; }
figure svg, figure img { max-width: 100%; height: auto; }
figcaption { font-weight: bold; margin-bottom: 0.3em; }
code { font-size: 0.95em; }
"""


def _text(value):
    return html.escape(str(value), quote=True)


def compact_ranges(numbers):
    """Band numbers as runs of consecutive numbers: [12, ..., 20, 25] -> "12-20, 25"."""
    values = sorted(set(int(n) for n in numbers))
    parts = []
    i = 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[j] + 1:
            j += 1
        parts.append(str(values[i]) if i == j else f"{values[i]}-{values[j]}")
        i = j + 1
    return ", ".join(parts)


def _number(value):
    """A real from the record (NaN and infinities are written there as strings)."""
    if value is None:
        return None
    if isinstance(value, str):
        return float(value.replace("Infinity", "inf"))
    return float(value)


def _format_real(value):
    value = _number(value)
    if value is None:
        return ""
    return "NaN" if math.isnan(value) else f"{value:g}"


class _Bands:
    """Band number -> wavelength, as the record gives them."""

    def __init__(self, record):
        self.unit = record.get("unit") or ""
        self.wavelength = {b["number"]: _number(b.get("wavelength")) for b in record.get("bands", [])}

    def wavelength_text(self, number):
        w = self.wavelength.get(number)
        if w is None or math.isnan(w):
            return ""
        return f"{w:g} {self.unit}".strip()

    def label(self, number):
        w = self.wavelength_text(number)
        return f"{number} ({w})" if w else str(number)


def read_record(folder):
    """The run record (selection.json) of a run folder, as a dict."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise FileNotFoundError(f"{folder}: no such folder")
    path = folder / "selection.json"
    if not path.is_file():
        raise FileNotFoundError(
            f"{folder}: no selection.json here (not a run folder of corvane-cube select or Selection.save)"
        )
    try:
        record = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{path}: not a run record: {e}") from None
    if not isinstance(record, dict) or not record.get("clusters"):
        raise ValueError(f"{path}: not a run record: it names no level of clusters")
    return record


def _envi_data_files(header):
    header = pathlib.Path(header)
    stem = header.name[:-4]
    found = []
    for entry in sorted(header.parent.iterdir()):
        if entry.name.startswith(stem) and entry.name[len(stem):].lower() in _ENVI_DATA_ENDINGS:
            if entry.is_file() and entry != header:
                found.append(entry)
    return found


def read_cube(path):
    """A cube file (ENVI by its data file or .hdr, or anything GDAL opens) as bands x rows x columns."""
    from osgeo import gdal

    gdal.UseExceptions()
    path = pathlib.Path(path)
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file")
    candidates = [path]
    # GDAL opens an ENVI cube by its data file, not by its header.
    if path.name.lower().endswith(".hdr"):
        candidates = _envi_data_files(path) + [path]
    failure = None
    for candidate in candidates:
        try:
            dataset = gdal.Open(str(candidate))
        except RuntimeError as e:
            failure = failure or str(e).strip()
            continue
        if dataset is None:
            continue
        array = dataset.ReadAsArray()
        if array is None:
            raise ValueError(f"{path}: GDAL read no samples")
        return array[np.newaxis] if array.ndim == 2 else array
    raise ValueError(f"{path}: GDAL cannot open it" + (f" ({failure})" if failure else ""))


def _check_cube(cube, record):
    """Refuses a cube read from a file that is not of the recorded size."""
    want = record.get("cube", {})
    shape = (want.get("bands"), want.get("height"), want.get("width"))
    if None not in shape and tuple(cube.shape) != tuple(shape):
        raise ValueError(
            f"the cube is {cube.shape[2]} x {cube.shape[1]} pixels of {cube.shape[0]} bands, "
            f"the run was made on one of {shape[2]} x {shape[1]} pixels of {shape[0]} bands"
        )


def figure_markup(figure, fmt="svg"):
    """A Matplotlib figure as markup to put in a page: inline SVG, or an <img> of an embedded PNG."""
    buffer = io.BytesIO()
    if fmt == "svg":
        figure.savefig(buffer, format="svg", bbox_inches="tight", metadata={"Date": None})
        text = buffer.getvalue().decode("utf-8")
        # The XML prologue, DOCTYPE and RDF metadata do not belong inside an HTML page.
        text = re.sub(r"<metadata>.*?</metadata>\s*", "", text[text.index("<svg"):], flags=re.S)
        return text
    figure.savefig(buffer, format="png", bbox_inches="tight", dpi=100)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    return f'<img alt="" src="data:image/png;base64,{data}">'


def _row(name, value, raw=False):
    return f"<tr><th>{_text(name)}</th><td>{value if raw else _text(value)}</td></tr>"


def _levels(record):
    return sorted(record["clusters"], key=lambda level: -level["level"])


def lowest_level(record):
    """The lowest level the run reached."""
    return min(level["level"] for level in record["clusters"])


def _stop_markup(record, has_tree):
    stop = record.get("early_stop")
    kfin = record.get("levels", {}).get("kfin")
    kini = record.get("levels", {}).get("kini")
    lowest = lowest_level(record)
    if stop:
        if stop.get("reason") == "too close":
            why = (
                f"bands {stop.get('first')} and {stop.get('second')} are as good as identical "
                f"(distance {_format_real(stop.get('distance'))}), so merging them would pick "
                "one of them for no reason"
            )
        elif stop.get("reason") == "no distance left":
            why = "no distance left between the clusters is a number"
        else:
            why = str(stop.get("reason"))
        where = (
            f"between bands {stop.get('first')} and {stop.get('second')}"
            if stop.get("reason") == "too close"
            else "with no pair of bands left to merge"
        )
        return (
            '<div class="stop" id="early-stop"><p><strong>This run stopped early</strong>, at level '
            f"{_text(stop.get('level'))} ({_text(stop.get('level'))} clusters), above the last level "
            f"asked for ({_text(kfin)}), {_text(where)}: {_text(why)}.</p>"
            f"<p>Levels {_text(kini)} down to {_text(lowest)} were reached; the figures show level "
            f"{_text(lowest)}." + ("" if has_tree else " The merge tree is not whole (no linkage.npy).")
            + "</p></div>"
        )
    if not has_tree:
        return (
            '<div class="stop" id="early-stop"><p><strong>The merge tree of this run is not whole</strong> '
            "(no linkage.npy), although the record names no early stop.</p></div>"
        )
    return ""


def _record_markup(record):
    cube = record.get("cube", {})
    rows = []
    program = " ".join(str(p) for p in (record.get("program"), record.get("version")) if p)
    rows.append(_row("Program", program))
    rows.append(_row("Date", record.get("date", "")))
    command = record.get("command_line") or []
    rows.append(_row("Command line", f"<code>{_text(' '.join(command))}</code>", raw=True))
    rows.append(_row("Cube", cube.get("path", "")))
    if cube.get("data_file") and cube.get("data_file") != cube.get("path"):
        rows.append(_row("Data file", cube["data_file"]))
    rows.append(
        _row(
            "Size",
            f"{cube.get('width')} x {cube.get('height')} pixels, {cube.get('bands')} bands, "
            f"{cube.get('data_type', '')} {cube.get('interleave', '')}".strip(),
        )
    )
    if cube.get("bytes") is not None:
        rows.append(_row("File", f"{cube.get('bytes')} bytes, modified {cube.get('modified', '')}"))
    rows.append(_row("Fingerprint", cube.get("fingerprint", "")))
    method = record.get("method")
    rows.append(_row("Method", _METHODS.get(method, str(method))))
    levels = record.get("levels", {})
    rows.append(_row("Levels", f"{levels.get('kini')} down to {levels.get('kfin')}"))
    rows.append(_row("Scaling", record.get("scaling", "")))
    rows.append(_row("Exclusions", "; ".join(record.get("exclusions") or []) or "none"))
    nodata = record.get("nodata")
    rows.append(_row("No-data value", "none" if nodata is None else _format_real(nodata)))
    pixels = None
    if cube.get("width") is not None and cube.get("height") is not None:
        pixels = cube["width"] * cube["height"]
    valid = record.get("valid_pixels")
    rows.append(_row("Valid pixels", f"{valid} of {pixels}" if pixels is not None else str(valid)))
    return '<table class="record" id="run-record">' + "".join(rows) + "</table>"


def _left_out_markup(record):
    out = []
    left = {}
    folded = []
    for band in record.get("bands", []):
        status = band.get("status", "")
        if band.get("folded_into") is not None:
            folded.append((band["number"], band["folded_into"]))
        elif status != "kept":
            left.setdefault(status, []).append(band["number"])
    if left or folded:
        rows = [f"<tr><td>{_text(compact_ranges(n))}</td><td>{_text(s)}</td></tr>" for s, n in left.items()]
        rows += [
            f"<tr><td>{_text(b)}</td><td>{_text(f'folded into band {into}')}</td></tr>" for b, into in folded
        ]
        out.append(
            '<table class="left-out" id="left-out"><tr><th>Bands</th><th>Left out of the clustering</th></tr>'
            + "".join(rows)
            + "</table>"
        )
    pairs = record.get("re_rated_pairs") or []
    if pairs:
        listed = ", ".join(f"{a}-{b}" for a, b in pairs[:20]) + (", ..." if len(pairs) > 20 else "")
        out.append(
            f'<p class="note">{len(pairs)} band pairs that the measure could not tell apart for want '
            f"of shared grey levels were rated as far apart as any: {_text(listed)}.</p>"
        )
    return "".join(out)


def _choices_markup(record, bands):
    rows = []
    for level in _levels(record):
        chosen = sorted(c["representative"] for c in level["clusters"])
        rows.append(
            f'<tr><td class="num">{_text(level["level"])}</td>'
            f"<td>{_text(', '.join(bands.label(b) for b in chosen))}</td></tr>"
        )
    return (
        '<table class="levels" id="chosen-bands"><tr><th>Level</th><th>Chosen bands (wavelength)</th></tr>'
        + "".join(rows)
        + "</table>"
    )


def _members_markup(record, bands):
    out = []
    for level in _levels(record):
        rows = []
        for cluster in sorted(level["clusters"], key=lambda c: c["representative"]):
            rep = cluster["representative"]
            members = cluster.get("members") or [rep]
            rows.append(
                f'<tr><td class="num">{_text(rep)}</td><td>{_text(bands.wavelength_text(rep))}</td>'
                f"<td>{_text(compact_ranges(members))}</td>"
                f'<td class="num">{len(members)}</td></tr>'
            )
        out.append(
            f'<h3 id="level-{_text(level["level"])}">Level {_text(level["level"])}</h3>'
            '<table class="members"><tr><th>Chosen band</th><th>Wavelength</th>'
            "<th>Stands for</th><th>Bands</th></tr>" + "".join(rows) + "</table>"
        )
    return "".join(out)


def _figures_markup(figures):
    out = []
    for title, markup in figures:
        out.append(f'<figure class="plot"><figcaption>{_text(title)}</figcaption>{markup}</figure>')
    return "".join(out)


def _evaluation_rows(evaluation):
    """An evaluation as its rows, read from the JSON of ``evaluate --json`` when a path."""
    if evaluation is None:
        return None
    from .evaluation import Evaluation

    if isinstance(evaluation, (str, os.PathLike)):
        evaluation = json.loads(pathlib.Path(evaluation).read_text())
    rows = Evaluation(evaluation)
    if not rows:
        raise ValueError("the evaluation has no rows")
    return rows


def _evaluation_figures(rows):
    """The curves of an evaluation: the reconstruction error, and the accuracy of each classifier."""
    from .evaluation import plot_levels

    curves = []
    if any(r["metric"] == "reconstruction" for r in rows):
        curves.append(("Evaluation: reconstruction of the other bands", "nrmse", "svm"))
    for classifier in dict.fromkeys(r["metric"] for r in rows if r["metric"] != "reconstruction"):
        curves.append((f"Evaluation: overall accuracy ({classifier})", "oa", classifier))
    figures = []
    for title, metric, classifier in curves:
        try:
            figures.append((title, figure_markup(plot_levels(rows, metric=metric, classifier=classifier))))
        except Exception as e:  # a curve that cannot be drawn must not cost the rest of the page
            warnings.warn(f"{title}: not drawn: {e}")
            figures.append((title, f'<p class="note">Not drawn: {_text(f"{type(e).__name__}: {e}")}</p>'))
    return figures


def report_html(record, figures=(), has_tree=True, title=None, evaluation=None):
    """The page of a run record; `figures` are (title, markup) pairs, markup from :func:`figure_markup`."""
    bands = _Bands(record)
    cube = record.get("cube", {})
    name = pathlib.Path(cube.get("path") or "").name or "a cube"
    title = title or f"Band selection of {name}"
    lowest = lowest_level(record)
    (last,) = [level for level in record["clusters"] if level["level"] == lowest]
    chosen = sorted(c["representative"] for c in last["clusters"])
    summary = (
        f"<p>The {len(chosen)} bands of level {_text(lowest)}: "
        f"<strong>{_text(', '.join(bands.label(b) for b in chosen))}</strong>. "
        "Band numbers are the cube's, counted from 1.</p>"
    )
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{_text(title)}</title><style>{_STYLE}</style></head><body>",
        f"<h1>{_text(title)}</h1>",
        _stop_markup(record, has_tree),
        summary,
        "<h2>Run</h2>",
        _record_markup(record),
        _left_out_markup(record),
        f"<h2>Figures of level {_text(lowest)}</h2>",
        _figures_markup(figures) if figures else "<p>No figures.</p>",
        "<h2>Chosen bands by level</h2>",
        _choices_markup(record, bands),
        "<h2>What each chosen band stands for</h2>",
        "<p>Every band of a cluster, chosen band included, as ranges of band numbers.</p>",
        _members_markup(record, bands),
        "" if evaluation is None else "<h2>Evaluation</h2>\n<p>Against the baselines, for the same "
        "numbers of bands k; band indices in this table count from 0.</p>\n<pre>"
        + _text(evaluation.format()) + "</pre>",
        "</body></html>",
    ]
    return "\n".join(p for p in parts if p) + "\n"


def _draw_figures(selection, cube, level, band_axis):
    """The figures of `level` as (title, markup); one that fails is named on the page, not dropped."""
    import matplotlib.pyplot as plt

    from . import plotting

    plots = [
        (
            "Spectrum and chosen bands",
            lambda: plotting.plot_spectrum(selection, cube=cube, level=level, band_axis=band_axis, first_band=1),
            "svg",
        ),
        ("Merge tree", lambda: plotting.plot_dendrogram(selection, level=level, first_band=1), "svg"),
        ("Band distances", lambda: plotting.plot_distances(selection, level=level, first_band=1), "svg"),
    ]
    if cube is not None:
        # Images of the bands: a PNG is far smaller than the same pixels in SVG.
        plots.append(
            ("Chosen bands", lambda: plotting.plot_bands(selection, cube, level=level, band_axis=band_axis, first_band=1), "png")
        )
    figures = []
    for title, draw, fmt in plots:
        try:
            figure = draw()
        except Exception as e:  # a figure that cannot be drawn must not cost the rest of the page
            warnings.warn(f"{title}: not drawn: {e}", RuntimeWarning, stacklevel=3)
            figures.append((title, f'<p class="note">Not drawn: {_text(f"{type(e).__name__}: {e}")}</p>'))
            continue
        try:
            figures.append((title, figure_markup(figure, fmt)))
        finally:
            plt.close(figure)
    return figures


def write_report(folder_or_selection, out_path=None, cube=None, band_axis=-1, evaluation=None, labels=None):
    """Write the HTML page of a run; returns its path.

    Parameters
    ----------
    folder_or_selection : path or Selection
        A run folder (``corvane-cube select`` or ``Selection.save`` wrote it),
        or a :class:`Selection` (or what :func:`corvane.load_selection` gives).
    out_path : path, optional
        Where to write the page; default ``report.html`` in the run folder
        (needed for a Selection that has none).
    cube : array_like or path, optional
        The cube of the run, for its spectrum and the images of the chosen
        bands: an array, or a file GDAL opens (an ENVI .hdr too).
    band_axis : int, default -1
        The axis of the bands in an array `cube` (a file is read as GDAL
        reads it, bands first).
    evaluation : Evaluation, list of dict or path, optional
        An evaluation of the run (:func:`corvane.evaluate`, or the JSON that
        ``python3 -m corvane evaluate --json`` writes): its table and curves
        against k go on the page.
    labels : array_like or path, optional
        A class map (0 = unlabelled): with `cube`, the run is evaluated here,
        at the levels it has, and the evaluation goes on the page.
    """
    import corvane

    folder = None
    if isinstance(folder_or_selection, (str, os.PathLike)):
        folder = pathlib.Path(folder_or_selection)
        record = read_record(folder)
        selection = None
        has_tree = (folder / "linkage.npy").is_file()
    else:
        selection = folder_or_selection
        record = getattr(selection, "record", None)
        if record is None:
            # The record is the one the run folder would hold.
            with tempfile.TemporaryDirectory() as scratch:
                selection.save(scratch, overwrite=True)
                record = read_record(scratch)
        has_tree = getattr(selection, "linkage", None) is not None
    if out_path is None:
        if folder is None:
            raise ValueError("out_path is needed: a Selection has no run folder to write report.html into")
        out_path = folder / "report.html"
    if isinstance(cube, (str, os.PathLike)):
        cube = read_cube(cube)
        _check_cube(cube, record)
        band_axis = 0
    if selection is None:
        selection = corvane.load_selection(folder)
    figures = _draw_figures(selection, cube, lowest_level(record), band_axis)
    if labels is not None and evaluation is None:
        if cube is None:
            raise ValueError("labels need the cube too, to evaluate the run on")
        levels = sorted(level["level"] for level in record["clusters"])
        evaluation = corvane.evaluate(cube, [selection], labels=labels, k=levels, band_axis=band_axis)
    rows = _evaluation_rows(evaluation)
    if rows is not None:
        figures += _evaluation_figures(rows)
    out_path = pathlib.Path(out_path)
    page = report_html(record, figures, has_tree=has_tree, evaluation=rows)
    # Written whole or not at all, so that a failed run leaves no half page.
    temp = out_path.with_name(f".{out_path.name}.part")
    try:
        temp.write_text(page, encoding="utf-8")
        os.replace(temp, out_path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    return out_path
