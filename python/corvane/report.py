"""A band selection run as one HTML page that needs nothing else to open.

The page holds the run record, the figures of the lowest level reached (each
drawn by :mod:`corvane.plotting` and embedded in the page), an evaluation
when one is given or asked for, the chosen bands of every level and the
bands each of them stands for; a table of contents leads to its sections,
each of which folds. Band numbers are the cube's, counted from 1, as in the
run folder's files.
"""

import base64
import datetime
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

from . import _corvane
from ._options import _is_path, _path_bytes, _path_text

# The bound of corvane-cube's and load_selection's reading of a run record.
_MAX_RECORD_BYTES = 128 << 20

_METHODS = {
    1: "1: mutual information of the bands' grey levels",
    2: "2: symmetric Kullback-Leibler divergence of the band histograms",
}


_STYLE = """
body { font-family: sans-serif; margin: 1.2em auto; max-width: 72em; padding: 0 1em; color: #222;
       line-height: 1.4; }
h1 { font-size: 1.5em; margin-bottom: 0.3em; }
h2 { font-size: 1.2em; display: inline; }
h3 { font-size: 1em; display: inline; }
details.section { margin-top: 1.4em; }
details.section > summary { border-bottom: 1px solid #ccc; padding-bottom: 0.2em; cursor: pointer; }
details.level > summary, details.more > summary { cursor: pointer; margin: 0.5em 0; }
nav#contents { background: #f6f6f6; border: 1px solid #ddd; padding: 0.4em 1em; margin: 0.8em 0; }
nav#contents ul { margin: 0; padding: 0; list-style: none; display: flex; flex-wrap: wrap; gap: 0.3em 1.6em; }
nav#contents a { color: #1f4e9a; text-decoration: none; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
table.record th { white-space: nowrap; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.best { font-weight: bold; }
caption { text-align: left; font-weight: bold; padding-bottom: 0.3em; }
.stop { border: 2px solid #b30000; background: #fff0f0; padding: 0.6em 1em; }
.note { color: #8a4b00; }
.pair { display: flex; flex-wrap: wrap; gap: 0.5em 2em; align-items: flex-start; }
.pair > div { flex: 0 1 auto; }
.pair > figure { flex: 1 1 28em; max-width: 40em; margin: 0; }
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
        # Some band has a wavelength: the tables give them a column.
        self.any = any(w is not None and not math.isnan(w) for w in self.wavelength.values())

    def wavelength_text(self, number):
        w = self.wavelength.get(number)
        if w is None or math.isnan(w):
            return ""
        return f"{w:g} {self.unit}".strip()

    def label(self, number):
        w = self.wavelength_text(number)
        return f"{number} ({w})" if w else str(number)


def _weak_numbers(record):
    """The bands the record flags as weak."""
    return {b["number"] for b in record.get("bands", []) if b.get("weak")}


def _steering_text(record):
    """How the clustering was steered, for the record's table; None for a record without it."""
    steering = record.get("steering")
    if not steering:
        return None
    spread = steering.get("spread") or 0
    parts = [f"spread {_format_real(spread)} (a band's place in the spectrum weighs in)" if spread
             else "no spread (the distances alone)"]
    below = steering.get("weak_below")
    if below is None:
        parts.append("no weak-band rule (the signal-to-noise ratios tell no noise here)")
    else:
        weak = f"SNR below {_format_real(round(below, 2))} or fewer than 16 levels"
        parts.append(f"weak bands ({weak}) represent no cluster" if steering.get("weak_left_out")
                     else f"weak bands ({weak}) only flagged")
    share = steering.get("joint_share") or 0
    if share:
        parts.append(f"representatives chosen together (among the most central {_format_real(share)} of each "
                     "cluster, the farthest from the others)")
    return "; ".join(parts)


def _weak_markup(record, chosen, level):
    """A warning naming the weak bands among `chosen`, or ''."""
    weak = [b for b in chosen if b in _weak_numbers(record)]
    if not weak:
        return ""
    snr = {b["number"]: b.get("snr") for b in record.get("bands", [])}
    levels = {b["number"]: b.get("levels") for b in record.get("bands", [])}
    below = (record.get("steering") or {}).get("weak_below")
    listed = ", ".join(
        f"{b} (SNR {_format_real(round(_number(snr[b]), 2))}, {levels[b]} levels)" for b in weak)
    rule = f"SNR below {_format_real(round(below, 2))} or fewer than 16 levels" if below is not None else "little signal"
    return (f'<p class="note warning" id="weak-chosen">Weak bands chosen at level {_text(level)}: '
            f"<strong>{_text(listed)}</strong>. A weak band ({_text(rule)}) stands for its cluster "
            "poorly; with the weak-band rule on (the default) none represents a cluster while enough "
            "bands are not weak.</p>")


def read_record(folder):
    """The run record (selection.json) of a run folder, as a dict."""
    folder = pathlib.Path(_path_text(folder))
    if not folder.is_dir():
        raise FileNotFoundError(f"{folder}: no such folder")
    path = folder / "selection.json"
    if not path.is_file():
        raise FileNotFoundError(
            f"{folder}: no selection.json here (not a run folder of corvane-cube select or Selection.save)"
        )
    # As bounded as load_selection reads it.
    with open(path, "rb") as f:
        data = f.read(_MAX_RECORD_BYTES + 1)
    if len(data) > _MAX_RECORD_BYTES:
        raise ValueError(f"{path}: holds more than {_MAX_RECORD_BYTES >> 20} MiB, which no run record comes near; refused")
    try:
        record = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{path}: not a run record: {e}") from None
    except RecursionError:
        raise ValueError(f"{path}: not a run record: it nests too deep") from None
    if not isinstance(record, dict) or not record.get("clusters"):
        raise ValueError(f"{path}: not a run record: it names no level of clusters")
    return record


def read_cube(path):
    """A cube file (ENVI by its data file or .hdr, or anything GDAL opens) as bands x rows x columns,
    opened as ``corvane-cube`` opens it."""
    path = pathlib.Path(_path_text(path))
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file")
    array, _ = _corvane.read_cube(_path_bytes(path))
    return array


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


def _cube_name(record, cube_file):
    """The cube's file as the record names it, else the file given, else None."""
    path = (record.get("cube") or {}).get("path") or (None if cube_file is None else str(cube_file))
    return path or None


def _file_facts(record, cube_file):
    """(bytes, modified) of the cube's data file: the record's, else read off the file given, else None."""
    cube = record.get("cube") or {}
    if cube.get("bytes") and cube.get("modified"):
        return cube["bytes"], cube["modified"]
    if cube_file is None:
        return None
    path = pathlib.Path(cube_file)
    try:
        path = pathlib.Path(_corvane.data_file(_path_bytes(path)))
        stat = path.stat()
    except (OSError, ValueError):
        return None
    modified = datetime.datetime.fromtimestamp(stat.st_mtime, datetime.timezone.utc)
    return stat.st_size, modified.strftime("%Y-%m-%dT%H:%M:%SZ")


def _size_text(cube):
    if cube.get("width") is None or cube.get("height") is None:
        return None
    kind = " ".join(str(cube[k]) for k in ("data_type", "interleave") if cube.get(k))
    text = f"{cube['width']} x {cube['height']} pixels, {cube.get('bands')} bands"
    return f"{text}, {kind}" if kind else text


def _record_markup(record, cube_file=None):
    cube = record.get("cube") or {}
    rows = []
    program = " ".join(str(p) for p in (record.get("program"), record.get("version")) if p)
    rows.append(_row("Program", program))
    if record.get("date"):
        rows.append(_row("Date", record["date"]))
    command = record.get("command_line") or []
    if command:
        rows.append(_row("Command line", f"<code>{_text(' '.join(map(str, command)))}</code>", raw=True))
    # The cube's rows say what is known of it, or are left out.
    name = _cube_name(record, cube_file)
    if name:
        given = " (given to the report; the run record names no file)" if not cube.get("path") else ""
        rows.append(_row("Cube", name + given))
    if cube.get("data_file") and cube.get("data_file") != cube.get("path"):
        rows.append(_row("Data file", cube["data_file"]))
    size = _size_text(cube)
    if size:
        rows.append(_row("Size", size))
    facts = _file_facts(record, cube_file)
    if facts:
        rows.append(_row("File", f"{facts[0]} bytes, modified {facts[1]}"))
    if cube.get("fingerprint"):
        rows.append(_row("Fingerprint", cube["fingerprint"]))
    method = record.get("method")
    rows.append(_row("Method", _METHODS.get(method, str(method))))
    levels = record.get("levels") or {}
    rows.append(_row("Levels", f"{levels.get('kini')} down to {levels.get('kfin')}"))
    steering = _steering_text(record)
    if steering:
        rows.append(_row("Clustering", steering))
    if record.get("scaling"):
        rows.append(_row("Scaling", record["scaling"]))
    rows.append(_row("Exclusions", "; ".join(record.get("exclusions") or []) or "none"))
    nodata = record.get("nodata")
    rows.append(_row("No-data value", "none" if nodata is None else _format_real(nodata)))
    pixels = None
    if cube.get("width") is not None and cube.get("height") is not None:
        pixels = cube["width"] * cube["height"]
    valid = record.get("valid_pixels")
    if valid is not None:
        rows.append(_row("Valid pixels", f"{valid} of {pixels}" if pixels is not None else str(valid)))
    notes = [str(n) for n in record.get("notes") or []]
    out = '<table class="record" id="run-record">' + "".join(rows) + "</table>"
    if notes:
        out += '<ul class="notes">' + "".join(f"<li>{_text(n)}</li>" for n in notes) + "</ul>"
    return out


# What the run record's statuses mean, in a reader's words.
_REASONS = {
    "--exclude": "left out on request",
    "exclude": "left out on request",
    "constant": "constant over the valid pixels",
    "bad band list": "marked bad in the header's band list",
}


def _reason(status):
    why = status[len("excluded: "):] if status.startswith("excluded: ") else status
    if why.startswith("low signal"):
        return "too little signal" + why[len("low signal"):]
    return _REASONS.get(why, why)


# Beyond this many rows the table of left-out bands starts folded.
_LEFT_OUT_OPEN = 12


def _left_out_markup(record, bands):
    out = []
    rows = []
    for band in record.get("bands", []):
        number, status = band.get("number"), band.get("status", "")
        if band.get("folded_into") is not None:
            why = f"folded into band {bands.label(band['folded_into'])}: as good as identical"
        elif status != "kept":
            why = _reason(status)
        else:
            continue
        rows.append(
            f'<tr><td class="num">{_text(number)}</td>'
            + (f"<td>{_text(bands.wavelength_text(number))}</td>" if bands.any else "")
            + f"<td>{_text(why)}</td></tr>"
        )
    if rows:
        table = (
            '<table class="left-out" id="left-out"><tr><th>Band</th>' + ("<th>Wavelength</th>" if bands.any else "")
            + "<th>Left out of the clustering</th></tr>" + "".join(rows) + "</table>"
        )
        numbers = [b["number"] for b in record.get("bands", []) if b.get("status") != "kept" or b.get("folded_into")]
        summary = f"{len(rows)} band{'s' if len(rows) > 1 else ''} left out of the clustering: {compact_ranges(numbers)}"
        opened = " open" if len(rows) <= _LEFT_OUT_OPEN else ""
        out.append(f'<details class="more"{opened}><summary>{_text(summary)}</summary>{table}</details>')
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
    weak = _weak_numbers(record)
    for level in _levels(record):
        chosen = sorted(c["representative"] for c in level["clusters"])
        rows.append(
            f'<tr><td class="num">{_text(level["level"])}</td>'
            f"<td>{_text(', '.join(bands.label(b) + (' weak' if b in weak else '') for b in chosen))}</td></tr>"
        )
    return (
        '<details class="more"><summary>The chosen bands of each level, with their wavelengths</summary>'
        '<table class="levels" id="chosen-bands"><tr><th>Level</th><th>Chosen bands (wavelength)</th></tr>'
        + "".join(rows)
        + "</table></details>"
    )


def _members_table(level, bands):
    rows = []
    for cluster in sorted(level["clusters"], key=lambda c: c["representative"]):
        rep = cluster["representative"]
        members = cluster.get("members") or [rep]
        rows.append(
            f'<tr><td class="num">{_text(rep)}</td>'
            + (f"<td>{_text(bands.wavelength_text(rep))}</td>" if bands.any else "")
            + f"<td>{_text(compact_ranges(members))}</td>"
            f'<td class="num">{len(members)}</td></tr>'
        )
    return (
        '<table class="members"><tr><th>Chosen band</th>' + ("<th>Wavelength</th>" if bands.any else "")
        + "<th>Stands for</th><th>Bands</th></tr>" + "".join(rows) + "</table>"
    )


def _members_markup(record, bands):
    """The clusters of the lowest level, then those of the others folded away."""
    levels = _levels(record)
    lowest, others = levels[-1], levels[:-1]
    out = [f'<h3 id="level-{_text(lowest["level"])}">Level {_text(lowest["level"])}</h3>', _members_table(lowest, bands)]
    if others:
        inner = "".join(
            f'<h3 id="level-{_text(level["level"])}">Level {_text(level["level"])}</h3>' + _members_table(level, bands)
            for level in others
        )
        out.append(
            f'<details class="more"><summary>Levels {_text(others[0]["level"])} down to '
            f'{_text(others[-1]["level"])}</summary>{inner}</details>'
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

    if _is_path(evaluation):
        evaluation = json.loads(pathlib.Path(_path_text(evaluation)).read_text())
    rows = Evaluation(evaluation)
    if not rows:
        raise ValueError("the evaluation has no rows")
    return rows


# The figure of each kind of evaluation row, and whether less is better.
_CLASSIFIER_NAMES = {"svm": "RBF SVM", "forest": "random forest"}


def _evaluation_kinds(rows):
    """(row metric, figure key, caption, less is better) for every kind of row in the evaluation."""
    kinds = []
    if any(r["metric"] == "reconstruction" for r in rows):
        kinds.append(("reconstruction", "nrmse",
                      "Reconstruction of the other bands: mean normalised RMSE (lower is better)", True))
    for name in dict.fromkeys(r["metric"] for r in rows if r["metric"] != "reconstruction"):
        kinds.append((name, "oa", f"Overall accuracy, {_CLASSIFIER_NAMES.get(name, name)} (higher is better)", False))
    return kinds


def _evaluation_figures(rows):
    """metric -> markup of its curve against k (a note where it cannot be drawn)."""
    from .evaluation import plot_levels

    figures = {}
    for metric, key, caption, _ in _evaluation_kinds(rows):
        try:
            figure = plot_levels(rows, metric=key, classifier=None if metric == "reconstruction" else metric)
            figures[metric] = figure_markup(figure)
        except Exception as e:  # a curve that cannot be drawn must not cost the rest of the page
            warnings.warn(f"{caption}: not drawn: {e}")
            figures[metric] = f'<p class="note">Not drawn: {_text(f"{type(e).__name__}: {e}")}</p>'
    return figures


def _mean_spread(row, key):
    return f"{row[key]:.3f} ± {row.get(key + '_std') or 0.0:.3f}"


def _evaluation_table(rows, metric, key, caption, less):
    """k by method, mean ± spread; the best of each row (as shown) in bold."""
    mine = [r for r in rows if r["metric"] == metric]
    everything = [r for r in mine if r["method"] == "all bands" and r.get(key) is not None]
    mine = [r for r in mine if r["method"] != "all bands"]
    methods = list(dict.fromkeys(r["method"] for r in mine))
    cells = {(r["method"], r["k"]): r for r in mine}
    out = [
        f'<table class="evaluation" id="evaluation-{_text(metric)}"><caption>{_text(caption)}</caption>'
        '<tr><th class="num">k</th>' + "".join(f"<th>{_text(m)}</th>" for m in methods) + "</tr>"
    ]
    for k in sorted({r["k"] for r in mine}):
        shown = {}
        for m in methods:
            row = cells.get((m, k))
            if row is not None and row.get(key) is not None and not math.isnan(row[key]):
                shown[m] = round(row[key], 3)
        best = (min if less else max)(shown.values()) if shown else None
        tds = []
        for m in methods:
            row = cells.get((m, k))
            if m not in shown:
                note = (row or {}).get("note") or "not scored"
                tds.append(f'<td class="num" title="{_text(note)}">—</td>')
                continue
            kind = "num best" if shown[m] == best else "num"
            tds.append(f'<td class="{kind}">{_text(_mean_spread(row, key))}</td>')
        out.append(f'<tr><th class="num">{_text(k)}</th>' + "".join(tds) + "</tr>")
    out.append("</table>")
    for row in everything:
        out.append(f'<p class="all-bands">All {_text(row["k"])} bands: {_text(_mean_spread(row, key))}.</p>')
    return "".join(out)


def _evaluation_markup(rows, figures):
    parts = [
        "<p>Each selection against the baselines at the same numbers of bands k: the mean ± the "
        "standard deviation over the splits (over the random draws for 'random'); the best of each row "
        "in bold. The average accuracy and kappa are in the text below.</p>"
    ]
    for metric, key, caption, less in _evaluation_kinds(rows):
        parts.append(
            '<div class="pair"><div>' + _evaluation_table(rows, metric, key, caption, less) + "</div>"
            + (f'<figure class="plot"><figcaption>Against k</figcaption>{figures[metric]}</figure>'
               if figures and metric in figures else "")
            + "</div>"
        )
    parts.append(
        '<details class="more"><summary>The evaluation as text (band lists count from 0)</summary><pre>'
        + _text(rows.format()) + "</pre></details>"
    )
    return "".join(parts)


def _section(ident, title, body, opened=True):
    return (
        f'<details class="section" id="{ident}"{" open" if opened else ""}><summary><h2>{_text(title)}</h2>'
        f"</summary>{body}</details>"
    )


def report_html(record, figures=(), has_tree=True, title=None, evaluation=None, evaluation_figures=None,
                level_grid=None, cube_file=None):
    """The page of a run record.

    `figures` are (title, markup) pairs, markup from :func:`figure_markup`;
    `evaluation` the rows of an evaluation, `evaluation_figures` its curves
    (metric -> markup); `level_grid` the markup of the level x band grid;
    `cube_file` the cube given to the report, named when the record names none.
    """
    bands = _Bands(record)
    cube = record.get("cube") or {}
    name = _cube_name(record, cube_file)
    if title is None:
        if name:
            title = f"Band selection of {pathlib.Path(name).name}"
        elif _size_text(cube):
            title = f"Band selection of a {cube['width']} x {cube['height']} cube of {cube.get('bands')} bands"
        else:
            title = "Band selection"
    lowest = lowest_level(record)
    (last,) = [level for level in record["clusters"] if level["level"] == lowest]
    chosen = sorted(c["representative"] for c in last["clusters"])
    summary = (
        f"<p>The {len(chosen)} bands of level {_text(lowest)}: "
        f"<strong>{_text(', '.join(bands.label(b) for b in chosen))}</strong>.</p>"
        "<p>Band numbers count from 1 on this page, as the cube and the run folder's files count them "
        "(a Python <code>Selection</code> counts from 0).</p>"
        + _weak_markup(record, chosen, lowest)
    )
    sections = [
        ("figures", f"Figures of level {lowest}", _figures_markup(figures) if figures else "<p>No figures.</p>"),
    ]
    if evaluation is not None:
        sections.append(("evaluation", "Evaluation", _evaluation_markup(evaluation, evaluation_figures)))
    grid = f'<figure class="plot"><figcaption>Bands chosen at each level</figcaption>{level_grid}</figure>' if level_grid else ""
    sections.append(("levels", "Chosen bands by level", grid + _choices_markup(record, bands)))
    sections.append(("run", "Run", _record_markup(record, cube_file) + _left_out_markup(record, bands)))
    sections.append((
        "members", "What each chosen band stands for",
        "<p>Every band of a cluster, chosen band included, as ranges of band numbers.</p>"
        + _members_markup(record, bands),
    ))
    contents = (
        '<nav id="contents"><ul>'
        + "".join(f'<li><a href="#{ident}">{_text(heading)}</a></li>' for ident, heading, _ in sections)
        + "</ul></nav>"
    )
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{_text(title)}</title><style>{_STYLE}</style></head><body>",
        f"<h1>{_text(title)}</h1>",
        _stop_markup(record, has_tree),
        summary,
        contents,
        *(_section(ident, heading, body) for ident, heading, body in sections),
        "</body></html>",
    ]
    return "\n".join(p for p in parts if p) + "\n"


def _draw_figures(selection, cube, level, band_axis):
    """The figures of `level` as (title, markup); one that fails is named on the page, not dropped."""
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
    return [(title, _drawn(title, draw, fmt)) for title, draw, fmt in plots]


def _drawn(title, draw, fmt="svg"):
    """The markup of the figure `draw` makes, or a note that says why there is none."""
    import matplotlib.pyplot as plt

    try:
        figure = draw()
    except Exception as e:  # a figure that cannot be drawn must not cost the rest of the page
        warnings.warn(f"{title}: not drawn: {e}", RuntimeWarning, stacklevel=3)
        return f'<p class="note">Not drawn: {_text(f"{type(e).__name__}: {e}")}</p>'
    try:
        return figure_markup(figure, fmt)
    finally:
        plt.close(figure)


def _recorded_cube(record):
    """The cube file the record names, when it is there to read, else None."""
    cube = record.get("cube") or {}
    for key in ("path", "data_file"):
        if cube.get(key) and pathlib.Path(cube[key]).is_file():
            return pathlib.Path(cube[key])
    return None


def write_report(folder_or_selection, out_path=None, cube=None, band_axis=None, evaluation=None, labels=None,
                 *, k=None, classifiers=None, workers=None, progress=False):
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
    band_axis : int, optional
        The axis of the bands in an array `cube` (a file is read as GDAL
        reads it, bands first).
    evaluation : Evaluation, list of dict or path, optional
        An evaluation of the run (:func:`corvane.evaluate`, or the JSON that
        ``python3 -m corvane evaluate --json`` writes): its tables and curves
        against k go on the page.
    labels : array_like or path, optional
        A class map (0 = unlabelled): the run is evaluated here and the
        evaluation goes on the page. It needs the cube: `cube`, else the file
        the run record names.
    k : int or list of int, optional
        With `labels`: the numbers of bands to evaluate (default: every level
        of the run).
    classifiers : iterable of str, optional
        With `labels`: the classifiers to train (default: all of
        :data:`corvane.evaluation.CLASSIFIERS`).
    workers : int, optional
        With `labels`: processes for the classifier fits (default: every core).
    progress : bool or callable, default False
        With `labels`: the progress of the fits (see :func:`corvane.evaluate`).
    """
    import corvane

    folder = None
    if _is_path(folder_or_selection):
        folder = pathlib.Path(_path_text(folder_or_selection))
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
    cube_file = None
    if cube is None and labels is not None and evaluation is None:
        cube_file = _recorded_cube(record)
        if cube_file is None:
            named = (record.get("cube") or {}).get("path")
            where = f"the cube file the run record names is not there ({named})" if named else \
                "the run record names no cube file"
            raise ValueError(f"labels need the cube to evaluate the run on, and {where}: give the cube")
        cube = cube_file
    if _is_path(cube):
        cube_file = pathlib.Path(_path_text(cube))
        cube = read_cube(cube)
        _check_cube(cube, record)
        band_axis = 0
    if selection is None:
        selection = corvane.load_selection(folder)
    lowest = lowest_level(record)
    figures = _draw_figures(selection, cube, lowest, band_axis)
    from . import plotting

    grid = _drawn("Chosen bands by level", lambda: plotting.plot_choices(selection, first_band=1))
    if labels is not None and evaluation is None:
        levels = sorted(level["level"] for level in record["clusters"]) if k is None else k
        options = {} if classifiers is None else {"classifiers": classifiers}
        evaluation = corvane.evaluate(cube, [selection], labels=labels, k=levels, band_axis=band_axis,
                                      workers=workers, progress=progress, **options)
    rows = _evaluation_rows(evaluation)
    curves = None if rows is None else _evaluation_figures(rows)
    out_path = pathlib.Path(out_path)
    page = report_html(record, figures, has_tree=has_tree, evaluation=rows, evaluation_figures=curves,
                       level_grid=grid, cube_file=cube_file)
    # Written whole or not at all, so that a failed run leaves no half page.
    temp = out_path.with_name(f".{out_path.name}.part")
    try:
        temp.write_text(page, encoding="utf-8")
        os.replace(temp, out_path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise
    return out_path
