"""The HTML page of a run: its tables against the run record, escaping, early stops, the command line."""

import html
import html.parser
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import corvane
from corvane import report

from conftest import early_stop, program, run, write_envi

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402


class _Tables(html.parser.HTMLParser):
    """Every table of a page as rows of cell texts, and the tags met."""

    def __init__(self):
        super().__init__()
        self.tables, self.tags = [], []
        self._cell = None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self._cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.tables[-1][-1].append("".join(self._cell).strip())
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


def parse(page):
    p = _Tables()
    p.feed(page)
    return p


def expand(ranges):
    """ "12-20, 25" back to the band numbers."""
    numbers = []
    for part in ranges.split(", "):
        low, _, high = part.partition("-")
        numbers += range(int(low), int(high or low) + 1)
    return numbers


def a_figure():
    figure = Figure(figsize=(3, 2))
    figure.subplots().plot([0, 1, 2], [2, 0, 1])
    return figure


@pytest.fixture
def run_folder(tmp_path, scene):
    # The scene with band 4 copied as band 18: folded into it.
    cube = np.concatenate([scene, scene[..., 4:5]], axis=2)
    wavelengths = np.arange(19) * 10.0 + 400
    selection = corvane.select_bands(cube, 4, levels_from=7, wavelengths=wavelengths, wavelength_unit="nm", band_axis=-1)
    selection.save(tmp_path / "run")
    return tmp_path / "run"


def test_compact_ranges():
    assert report.compact_ranges([25, 12, 13, 14, 15, 16, 17, 18, 19, 20]) == "12-20, 25"
    assert report.compact_ranges([3, 1, 2, 2, 7, 9, 10]) == "1-3, 7, 9-10"
    assert report.compact_ranges([5]) == "5"


def test_tables_hold_the_record(run_folder):
    record = report.read_record(run_folder)
    page = report.report_html(record, [("A", report.figure_markup(a_figure())),
                                       ("B", report.figure_markup(a_figure(), "png"))])
    parsed = parse(page)
    assert page.count("<svg") == 1 and page.count('<img alt="" src="data:image/png;base64,') == 1
    # Nothing that a browser would fetch or run.
    assert not {"script", "link", "iframe", "object"} & set(parsed.tags)
    links = re.findall(r'(?:href|src)="([^"]*)"', page)
    assert links and all(link.startswith(("#", "data:image/png;base64,")) for link in links), links
    assert "<metadata" not in page

    levels = {level["level"]: level["clusters"] for level in record["clusters"]}
    assert sorted(levels) == [4, 5, 6, 7]
    chosen = next(t for t in parsed.tables if t[0] == ["Level", "Chosen bands (wavelength)"])
    assert [int(row[0]) for row in chosen[1:]] == [7, 6, 5, 4]
    for row in chosen[1:]:
        reps = sorted(c["representative"] for c in levels[int(row[0])])
        assert row[1] == ", ".join(f"{b} ({400 + 10 * (b - 1):g} nm)" for b in reps)

    members = [t for t in parsed.tables if t[0][:3] == ["Chosen band", "Wavelength", "Stands for"]]
    assert len(members) == len(levels)
    # A folded band is a member of the cluster of the band it was folded into.
    kept = [b["number"] for b in record["bands"] if b["status"] == "kept" or b["folded_into"]]
    assert 19 in kept
    # The lowest level first, then the others from the top down.
    order = sorted(levels)[:1] + sorted(levels, reverse=True)[:-1]
    for table, level in zip(members, order):
        by_rep = {c["representative"]: c["members"] for c in levels[level]}
        assert sorted(int(row[0]) for row in table[1:]) == sorted(by_rep)
        seen = []
        for row in table[1:]:
            assert expand(row[2]) == sorted(by_rep[int(row[0])])
            assert int(row[3]) == len(by_rep[int(row[0])])
            seen += expand(row[2])
        # Every band of the clustering is in one cluster of every level.
        assert sorted(seen) == sorted(kept)

    run = next(t for t in parsed.tables if t[0][0] == "Program")
    facts = dict((row[0], row[1]) for row in run)
    assert facts["Method"].startswith("1: mutual information")
    assert facts["Levels"] == "7 down to 4"
    assert facts["Valid pixels"] == "1200 of 1200"
    assert facts["No-data value"] == "none"
    assert "This run stopped early" not in page


def test_every_band_left_out_has_its_own_row_and_reason(run_folder):
    record = report.read_record(run_folder)
    statuses = {2: "excluded: low signal (SNR 1.8)", 3: "excluded: --exclude", 9: "excluded: constant",
                12: "excluded: low signal (SNR 1.8)"}  # fmt: skip
    for band in record["bands"]:
        band["status"] = statuses.get(band["number"], band["status"])
    left = next(t for t in parse(report.report_html(record)).tables if t[0][0] == "Band")
    assert left == [
        ["Band", "Wavelength", "Left out of the clustering"],
        ["2", "410 nm", "too little signal (SNR 1.8)"],
        ["3", "420 nm", "left out on request"],
        ["9", "480 nm", "constant over the valid pixels"],
        ["12", "510 nm", "too little signal (SNR 1.8)"],
        ["19", "580 nm", "folded into band 5 (440 nm): as good as identical"],
    ]
    # Without wavelengths, no column for them.
    for band in record["bands"]:
        band["wavelength"] = None
    left = next(t for t in parse(report.report_html(record)).tables if t[0][0] == "Band")
    assert left[0] == ["Band", "Left out of the clustering"] and left[1] == ["2", "too little signal (SNR 1.8)"]


def test_a_python_saved_run_names_the_cube_it_is_given_or_leaves_the_rows_out(run_folder, scene, tmp_path):
    header = write_envi(tmp_path / "scene.hdr", np.concatenate([scene, scene[..., 4:5]], axis=2))
    for cube, title in ((header, "Band selection of scene.hdr"), (None, "Band selection of a 40 x 30 cube of 19 bands")):
        page = report.write_report(run_folder, tmp_path / "page.html", cube=cube).read_text()
        assert f"<h1>{title}</h1>" in page
        run = next(t for t in parse(page).tables if t[0][0] == "Program")
        assert all(len(row) == 2 and row[1] for row in run), run  # no empty row
        facts = dict(run)
        assert facts["Size"] == "40 x 30 pixels, 19 bands, UInt16"
        if cube is None:
            assert "Cube" not in facts and "File" not in facts
        else:
            assert facts["Cube"] == f"{header} (given to the report; the run record names no file)"
            size = header.with_suffix(".raw").stat().st_size
            assert re.fullmatch(rf"{size} bytes, modified \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ", facts["File"])



def test_text_is_escaped(run_folder):
    record = report.read_record(run_folder)
    record["cube"]["path"] = '/data/<script>alert("x")</script>&.hdr'
    record["exclusions"] = ["<b>1-4</b>"]
    record["command_line"] = ["corvane-cube", "select", "<img src=x onerror=alert(1)>"]
    page = report.report_html(record, [("<i>figure</i>", "<p>drawn</p>")])
    parsed = parse(page)
    assert "script" not in parsed.tags and "b" not in parsed.tags and "i" not in parsed.tags
    assert parsed.tags.count("img") == 0
    assert "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;.hdr" in page
    assert "&lt;b&gt;1-4&lt;/b&gt;" in page
    assert "&lt;i&gt;figure&lt;/i&gt;" in page


def early_stopped_folder(path):
    """A run that stops at 2 clusters, below its first level: two bands have no distance."""
    rng = np.random.default_rng(3)
    cube, options = early_stop(rng.random((7, 30, 40)), band_axis=0, first=5, second=6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        selection = corvane.select_bands(cube, 1, levels_from=5, band_axis=0, **options)
    assert selection.stopped_early and selection.linkage is None
    selection.save(path)
    return path


def test_an_early_stop_is_said_plainly(tmp_path):
    folder = early_stopped_folder(tmp_path / "run")
    assert not (folder / "linkage.npy").exists()
    record = report.read_record(folder)
    assert report.lowest_level(record) == 2
    page = report.report_html(record, [("A", report.figure_markup(a_figure()))], has_tree=False)
    assert "This run stopped early</strong>, at level 2 (2 clusters)" in page
    assert "above the last level asked for (1)" in page
    assert "no distance left between the clusters is a number" in page
    assert "Levels 5 down to 2 were reached" in page
    assert "Figures of level 2" in page
    assert "no linkage.npy" in page

    # A stop on a pair names the pair and the distance.
    record["early_stop"] = {"level": 3, "first": 4, "second": 6, "distance": 0, "reason": "too close"}
    page = report.report_html(record, [], has_tree=False)
    assert "at level 3 (3 clusters)" in page
    assert "between bands 4 and 6: bands 4 and 6 are as good as identical (distance 0)" in page


def test_read_cube_reads_an_envi_header(tmp_path, scene):
    header = write_envi(tmp_path / "cube.hdr", scene)
    cube = report.read_cube(header)
    assert cube.shape == (18, 30, 40)
    np.testing.assert_array_equal(cube, np.moveaxis(scene, -1, 0))


def corvane_command(*args, cwd=None):
    command = [sys.executable, "-m", "corvane", *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd)


def test_command_line_failures(tmp_path, run_folder):
    missing = corvane_command("report", tmp_path / "nowhere")
    assert missing.returncode == 1
    message = f"corvane report: error: {tmp_path / 'nowhere'}: no such folder"
    assert missing.stderr.strip().splitlines() == [message]

    (tmp_path / "empty").mkdir()
    empty = corvane_command("report", tmp_path / "empty")
    assert empty.returncode == 1 and "no selection.json" in empty.stderr
    assert len(empty.stderr.strip().splitlines()) == 1

    for args in ([], ["report"], ["report", run_folder, "--colour"], ["plot", run_folder]):
        bad = corvane_command(*args)
        assert bad.returncode == 2, args
        assert "usage:" in bad.stderr
    assert not (run_folder / "report.html").exists()


def test_a_selection_needs_somewhere_to_write(scene):
    selection = corvane.select_bands(scene, 3, levels_from=5, band_axis=-1)
    with pytest.raises(ValueError, match="out_path is needed"):
        report.write_report(selection)


def evaluation_tables(page):
    """metric -> rows of (text, is bold) cells of the page's evaluation tables, header row first."""
    tables = {}
    for metric, body in re.findall(r'<table class="evaluation" id="evaluation-(\w+)">(.*?)</table>', page, re.S):
        rows = []
        for row in re.findall(r"<tr>(.*?)</tr>", body, re.S):
            cells = re.findall(r'<t[hd](?: class="([^"]*)")?[^>]*>(.*?)</t[hd]>', row, re.S)
            rows.append([(html.unescape(text), "best" in (kind or "").split()) for kind, text in cells])
        tables[metric] = rows
    return tables


def test_the_evaluation_tables_hold_evaluate_s_numbers(run_folder, scene, tmp_path):
    cube = np.concatenate([scene, scene[..., 4:5]], axis=2)  # the cube of run_folder
    labels = 1 + (cube[..., 0] > np.median(cube[..., 0])) + 2 * (cube[..., 7] > np.median(cube[..., 7]))
    result = corvane.evaluate(cube, [corvane.load_selection(run_folder)], labels, k=[4, 5, 6], classifiers=["svm"],
                              baselines=["even", "random", "all"], draws=3, splits=2, train=0.2, workers=1, band_axis=-1)  # fmt: skip
    result.to_json(tmp_path / "eval.json")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        page = report.write_report(run_folder, tmp_path / "page.html", evaluation=tmp_path / "eval.json")
        page = page.read_text()
    assert "<h2>Evaluation</h2>" in page
    tables = evaluation_tables(page)
    assert set(tables) == {"reconstruction", "svm"}
    for metric, key, best in (("reconstruction", "nrmse", min), ("svm", "oa", max)):
        header, *rows = tables[metric]
        methods = [text for text, _ in header[1:]]
        assert [text for text, _ in header] == ["k", "method 1", "even", "random"]
        assert [int(row[0][0]) for row in rows] == [4, 5, 6]
        for row in rows:
            k = int(row[0][0])
            scored = {m: result.where(method=m, k=k, metric=metric)[0] for m in methods}
            for m, (text, bold) in zip(methods, row[1:]):
                assert text == f"{scored[m][key]:.3f} ± {scored[m][key + '_std']:.3f}", (metric, k, m)
                top = best(round(r[key], 3) for r in scored.values())
                assert bold == (round(scored[m][key], 3) == top), (metric, k, m)
    (everything,) = result.where(method="all bands")
    assert f"All 19 bands: {everything['oa']:.3f} ± {everything['oa_std']:.3f}." in page
    # Each table sits with its curve.
    assert len(re.findall(r'<div class="pair"><div><table class="evaluation".*?</div><figure class="plot"><figcaption>Against k</figcaption><svg', page, re.S)) == 2


def test_labels_alone_evaluate_on_the_cube_the_record_names(tmp_path, scene):
    header = write_envi(tmp_path / "scene.hdr", scene)
    labels = (1 + (scene[..., 0] > np.median(scene[..., 0])) + 2 * (scene[..., 9] > np.median(scene[..., 9])))
    label_header = write_envi(tmp_path / "labels.hdr", labels[..., np.newaxis].astype(np.uint8))
    folder = tmp_path / "run"
    run([program("corvane-cube"), "select", header, "1", "6", "3", folder, "--quiet"])
    made = corvane_command("report", folder, "--labels", label_header, "--k", "3,5", "--classifiers", "svm",
                           "--workers", "2")  # fmt: skip
    assert made.returncode == 0, made.stderr
    assert "corvane: classifier fits 100 %" in made.stderr.splitlines()
    tables = evaluation_tables((folder / "report.html").read_text())
    assert set(tables) == {"reconstruction", "svm"}
    assert [int(row[0][0]) for row in tables["svm"][1:]] == [3, 5]

    # A run saved from Python names no cube file: it must be given.
    corvane.select_bands(scene, 3, levels_from=4, band_axis=-1).save(tmp_path / "saved")
    refused = corvane_command("report", tmp_path / "saved", "--labels", label_header)
    assert refused.returncode == 1
    assert refused.stderr.strip().splitlines() == [
        "corvane report: error: labels need the cube to evaluate the run on, and the run record names no "
        "cube file: give the cube"
    ]
