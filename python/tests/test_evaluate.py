"""corvane.evaluate against direct NumPy and scikit-learn computations, and its command line."""

import csv
import io
import os
import pathlib
import subprocess

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LinearRegression
from sklearn.metrics import accuracy_score, balanced_accuracy_score, cohen_kappa_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import corvane
from conftest import ROOT, read_pgm, write_envi
from corvane._evaluate_cli import main
from corvane.evaluation import plot_levels, stratified_splits


def make_scene(folder, *args):
    tools = pathlib.Path(os.environ.get("CORVANE_TOOLS_DIR", str(ROOT / "build" / "tools")))
    if not (tools / "make_scene").exists():
        pytest.skip(f"{tools / 'make_scene'} is not built")
    subprocess.run([str(tools / "make_scene"), str(folder), *map(str, args)], check=True)
    bands = sorted(pathlib.Path(folder).glob("band_*.pgm"))
    return np.stack([read_pgm(b) for b in bands], axis=-1)


@pytest.fixture(scope="module")
def labelled(tmp_path_factory):
    """A generated scene of 4 classes that differ only in 3 listed bands: (cube, labels, class bands)."""
    folder = tmp_path_factory.mktemp("labelled")
    plain = make_scene(folder / "plain", "--bands", 24, "--width", 40, "--height", 30, "--seed", 4)
    cube = make_scene(folder / "classes", "--bands", 24, "--width", 40, "--height", 30, "--seed", 4, "--classes", 4)
    labels = read_pgm(folder / "classes" / "classes.pgm")
    class_bands = [int(b) - 1 for b in (folder / "classes" / "classes.txt").read_text().split("\n")[1].split()]
    return cube, labels, class_bands, plain


def test_make_scene_classes_change_only_the_listed_bands(labelled):
    cube, labels, class_bands, plain = labelled
    assert len(class_bands) == 3
    differs = [b for b in range(cube.shape[-1]) if not np.array_equal(cube[..., b], plain[..., b])]
    assert differs == class_bands
    assert set(np.unique(labels)) == {0, 1, 2, 3, 4}


def test_make_scene_fields_are_whole_and_weak_bands_fall_to_noise(tmp_path):
    args = ["--bands", 60, "--width", 64, "--height", 48, "--classes", 5, "--fields", 12, "--seed", 2]
    cube = make_scene(tmp_path, *args, "--noisy-ends", 6, "--water-gaps", 2, "--noise", 30)
    labels = read_pgm(tmp_path / "classes.pgm")
    assert set(np.unique(labels)) == {0, 1, 2, 3, 4, 5}
    # A labelled pixel's neighbours are of its class or unlabelled (a field's edge).
    for a, b in ((labels[1:], labels[:-1]), (labels[:, 1:], labels[:, :-1])):
        assert not np.any((a > 0) & (b > 0) & (a != b))
    assert (labels == 0).mean() < 0.25
    # Every band tells the classes apart a little: its mean differs between them.
    means = np.array([cube[labels == c].mean(axis=0) for c in range(1, 6)])
    assert (np.ptp(means, axis=0) > 1).all()
    snr = corvane.select_bands(cube, 3, screen_noisy=False, band_axis=-1).snr
    for weak in (0, 59, 20, 39):  # the ends and the two dips' centres (1/3 and 2/3 of the way)
        assert snr[weak] < 3, (weak, snr[weak])
    assert np.median(snr) > 10 and snr[[10, 30, 50]].min() > 8


def _nrmse_by_regression(x, chosen, others):
    fit = LinearRegression().fit(x[:, chosen], x[:, others])
    residual = x[:, others] - fit.predict(x[:, chosen])
    return np.sqrt((residual**2).mean(axis=0) / x[:, others].var(axis=0))


@pytest.mark.parametrize(
    "chosen,nodata,fit_on",
    [([2], None, None), ([1, 7, 12], None, None), ([0, 5, 9, 16], 0.0, None), ([3, 17, 18], None, [3, 17])],
    ids=["one band", "three", "nodata pixels left out", "a chosen band twice"],
)
def test_reconstruction_is_least_squares_with_an_intercept(scene, chosen, nodata, fit_on):
    cube = scene.astype(np.float64)
    cube = np.concatenate([cube, cube[..., 3:4]], axis=-1)  # band 18 is a copy of band 3
    if nodata is not None:
        cube[::7, ::5, 11] = nodata
    result = corvane.evaluate(cube, [chosen], nodata=nodata, band_axis=-1)
    (row,) = result.where(method="bands")
    valid = np.all(cube != nodata, axis=-1) if nodata is not None else np.ones(cube.shape[:2], bool)
    x = cube[valid]
    others = [b for b in range(cube.shape[-1]) if b not in chosen]
    # A copy spans nothing new; LinearRegression fits it less closely than without it.
    expected = _nrmse_by_regression(x, fit_on or chosen, others)
    np.testing.assert_allclose(row["nrmse_per_band"][others], expected, rtol=1e-7, atol=1e-9)
    assert row["nrmse"] == pytest.approx(expected.mean(), rel=1e-9)
    assert (row["nrmse_per_band"][chosen] == 0).all()


def test_an_exact_linear_mix_of_chosen_bands_has_no_error(scene):
    cube = scene.astype(np.float64)
    cube[..., 10] = 2.5 * cube[..., 1] - 0.75 * cube[..., 4] + 300.0
    cube[..., 12] = 42.0  # constant: nothing to predict
    (row,) = corvane.evaluate(cube, [[1, 4]], baselines=(), band_axis=-1).where(metric="reconstruction")
    errors = row["nrmse_per_band"]
    assert errors[10] < 1e-6
    assert np.isnan(errors[12])
    rest = [b for b in range(cube.shape[-1]) if b not in (1, 4, 10, 12)]
    assert (errors[rest] > 1e-3).all()
    assert row["nrmse"] == pytest.approx(np.mean(errors[[10] + rest]))


@pytest.mark.parametrize("train", [0.1, 0.35, 7])
def test_the_split_holds_the_stated_count_per_class(train):
    y = np.repeat([3, 5, 8], [20, 45, 9])
    splits = stratified_splits(y, train=train, splits=3, seed=11)
    for tr, te in splits:
        assert np.intersect1d(tr, te).size == 0 and np.union1d(tr, te).size == y.size
        for c, n in zip([3, 5, 8], [20, 45, 9]):
            want = train if isinstance(train, int) else int(np.floor(train * n + 0.5))
            assert (y[tr] == c).sum() == want
    assert not np.array_equal(splits[0][0], splits[1][0])
    again = stratified_splits(y, train=train, splits=3, seed=11)
    assert all(np.array_equal(a[0], b[0]) for a, b in zip(splits, again))


def _direct(x, y, splits, seed):
    """classifier -> (OA, AA, kappa) means over the splits, by scikit-learn alone."""
    out = {}
    for name in ("svm", "forest"):
        rows = []
        for i, (tr, te) in enumerate(splits):
            if name == "svm":
                model = make_pipeline(StandardScaler(), SVC(kernel="rbf"))
            else:
                model = RandomForestClassifier(random_state=seed + i)
            predicted = model.fit(x[tr], y[tr]).predict(x[te])
            rows.append([f(y[te], predicted) for f in (accuracy_score, balanced_accuracy_score, cohen_kappa_score)])
        out[name] = np.mean(rows, axis=0)
    return out


def test_scores_are_those_of_scikit_learn_on_the_same_split(labelled):
    cube, labels, class_bands, _ = labelled
    selection = corvane.select_bands(cube, 3, method="kl", levels_from=3, band_axis=-1)
    seed, train = 5, 0.2
    result = corvane.evaluate(
        cube, {"class bands": class_bands, "kl": selection, "other bands": [0, 1, 2]}, labels, k=3,
        baselines=("variance", "all"), splits=3, train=train, seed=seed, band_axis=-1
    )  # fmt: skip
    x = cube.reshape(-1, cube.shape[-1]).astype(float)
    y = labels.ravel()
    x, y = x[y > 0], y[y > 0]
    splits = stratified_splits(y, train=train, splits=3, seed=seed)
    # The variance baseline ranks the bands over every valid pixel, labelled or not.
    top = np.sort(np.argsort(-cube.reshape(-1, 24).astype(float).var(axis=0), kind="stable")[:3])
    cases = {"kl": selection.bands.tolist(), "variance": top.tolist(), "all bands": list(range(24))}
    for method, bands in cases.items():
        direct = _direct(x[:, bands], y, splits, seed)
        for name in ("svm", "forest"):
            (row,) = result.where(method=method, metric=name)
            if method != "all bands":
                assert row["bands"] == bands
            assert [row["oa"], row["aa"], row["kappa"]] == pytest.approx(direct[name], abs=1e-12), (method, name)
    # Only the class bands tell the classes apart.
    assert result.where(method="class bands", metric="svm")[0]["oa"] > 0.9
    assert result.where(method="other bands", metric="svm")[0]["oa"] < 0.4


def test_the_same_seed_gives_the_same_table(labelled):
    cube, labels, _, _ = labelled
    run = lambda seed: corvane.evaluate(
        cube, [[0, 6, 11]], labels, k=[2, 3], draws=3, splits=2, train=30, seed=seed, band_axis=-1
    ).to_json()  # fmt: skip
    first = run(3)
    assert run(3) == first
    assert run(4) != first


def test_levels_a_run_folder_lacks_are_noted_and_a_selection_clusters_again(scene, tmp_path):
    selection = corvane.select_bands(scene, 4, levels_from=6, band_axis=-1)
    selection.save(tmp_path / "run")
    result = corvane.evaluate(scene, {"memory": selection, "folder": tmp_path / "run"}, k=[3, 5], baselines=(), band_axis=-1)
    rows = {(r["method"], r["k"]): r for r in result}
    assert rows["memory", 5]["bands"] == rows["folder", 5]["bands"] == selection.levels[5].tolist()
    # A run folder is a whole selection again: it clusters again as one in memory does.
    assert rows["memory", 3]["bands"] == rows["folder", 3]["bands"] == selection.at(3).bands.tolist()


@pytest.mark.parametrize(
    "change,message",
    [
        (dict(labels=np.ones((30, 41), np.uint8)), "labels are 30 x 41"),
        (dict(train=50), "class 4 has .* too few to train on 50"),
        (dict(k=[3, 25]), "k = 25 is outside 1..24"),
        (dict(selections="other cube"), "made on a cube of 18 bands, this one has 24"),
        (dict(selections=[[0, 30]]), "band index 30 is out of range"),
        (dict(train=1.5), "train must be a fraction"),
    ],
    ids=["labels of another size", "a class too small", "k above the kept bands", "another cube", "no such band", "bad train"],
)
def test_bad_input_says_what_is_wrong(labelled, scene, change, message):
    cube, labels, _, _ = labelled
    labels = labels.copy()
    labels[labels == 4] = 0
    labels[0, :40] = 4  # class 4: 40 pixels
    args = dict(selections=[[1, 2]], labels=labels)
    args.update(change)
    if args["selections"] == "other cube":
        args["selections"] = corvane.select_bands(scene, 3, band_axis=-1)
    with pytest.raises(ValueError, match=message):
        corvane.evaluate(cube, **args, splits=1, band_axis=-1)


def test_command_line_writes_the_table_evaluate_gives(labelled, tmp_path, capsys):
    pytest.importorskip("osgeo.gdal")
    cube, labels, _, _ = labelled
    header = write_envi(tmp_path / "scene.hdr", cube)
    label_header = write_envi(tmp_path / "labels.hdr", labels[..., np.newaxis])
    corvane.select_bands(cube, 2, levels_from=4, band_axis=-1).save(tmp_path / "run")
    args = ["--k", "2,4", "--splits", "2", "--draws", "2", "--train", "25", "--seed", "9"]
    assert main([str(header), str(tmp_path / "run"), "--labels", str(label_header), *args, "--csv", str(tmp_path / "t.csv")]) == 0
    expected = corvane.evaluate(cube, tmp_path / "run", labels, k=[2, 4], splits=2, draws=2, train=25, seed=9, band_axis=-1)
    assert (tmp_path / "t.csv").read_text() == expected.to_csv()
    rows = list(csv.DictReader(io.StringIO(expected.to_csv())))
    assert {r["method"] for r in rows} == {"method 1", "even", "variance", "random", "all bands"}

    capsys.readouterr()
    assert main([str(header), "--k", "2", "--train", "2.5"]) == 2
    assert main([str(header), str(tmp_path / "nowhere")]) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1].startswith("corvane evaluate: ") and "nowhere" in err[-1]


def test_plot_levels_draws_a_line_per_method_against_k(scene):
    pytest.importorskip("matplotlib")
    result = corvane.evaluate(scene, corvane.select_bands(scene, 2, levels_from=5, band_axis=-1), draws=2, band_axis=-1)
    fig = plot_levels(result, metric="nrmse")
    lines = {line.get_label(): line for line in fig.axes[0].get_lines()}
    assert set(lines) == {"method 1", "even", "variance", "random"}
    for method, line in lines.items():
        rows = sorted(result.where(method=method), key=lambda r: r["k"])
        assert list(line.get_xdata()) == [2, 3, 4, 5]
        assert list(line.get_ydata()) == [r["nrmse"] for r in rows]


def test_fits_on_several_processes_give_the_same_table_and_say_how_far_they_are(labelled, capsys):
    cube, labels, _, _ = labelled
    args = dict(k=[2, 3], draws=2, splits=3, train=30, seed=2, baselines=("even", "random", "all"))
    seen = []
    serial = corvane.evaluate(cube, [[0, 6, 11]], labels, workers=1, progress=lambda *a: seen.append(a),
                              band_axis=-1, **args)
    # bands (k = 3), even (2 and 3), random (2 draws at each k), all: 8 band sets, 2 classifiers, 3 splits.
    total = 8 * 2 * 3
    assert seen == [("classifier fits", done, total) for done in range(total + 1)]
    parallel = corvane.evaluate(cube, [[0, 6, 11]], labels, workers=3, progress=True, band_axis=-1, **args)
    assert parallel.to_json() == serial.to_json()
    # Standard error is no terminal here: a line per tenth, not a bar.
    lines = capsys.readouterr().err.splitlines()
    assert lines == [f"corvane: classifier fits {p} %" for p in range(0, 101, 10)]


def test_baselines_come_from_the_bands_the_user_kept_whatever_the_screens_and_their_order():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:40, 0:48] / 8.0
    fields = np.stack([np.sin(x + 0.3 * y), np.cos(0.7 * y - 0.2 * x), np.sin(0.5 * x) * np.cos(0.4 * y)])
    cube = 1000 + 300 * np.einsum("bf,fyx->yxb", rng.uniform(0.2, 1.0, (12, 3)), fields)
    cube += rng.normal(0, 2, cube.shape)
    # Bands 12 and 13 noise alone (method 1's screen leaves them out); band 14 left out by the user.
    cube = np.concatenate([cube, 1000 + rng.normal(0, 50, (40, 48, 2)), cube[..., :1]], axis=-1).astype(np.uint16)
    screened = corvane.select_bands(cube, 3, method="mi", exclude=[14], band_axis=-1)
    unscreened = corvane.select_bands(cube, 3, exclude=[14], band_axis=-1, options=corvane.Options.plain(method="kl"))
    assert {b: why for b, why in screened.excluded.items() if b != 14} == {12: "low signal (SNR 1)", 13: "low signal (SNR 1.02)"}
    assert 12 in unscreened.bands  # a band the other selection's screen left out
    tables = [
        corvane.evaluate(cube, order, k=[3, 4], draws=2).where(metric="reconstruction")
        for order in ([screened, unscreened], [unscreened, screened])
    ]
    rows = [{(r["method"], r["k"]): r for r in t} for t in tables]
    assert rows[0].keys() == rows[1].keys()
    for key, first in rows[0].items():
        second = rows[1][key]
        assert first["bands"] == second["bands"] and first["nrmse"] == second["nrmse"], key
    kept = [b for b in range(15) if b != 14]
    assert rows[0]["even", 4]["bands"] == [kept[i] for i in (1, 5, 8, 12)]
    # Every band but the user's exclusion is a band to predict, the screened ones too.
    errors = rows[0]["method 1", 3]["nrmse_per_band"]
    assert np.isnan(errors[14]) and np.isfinite(errors[:14]).all() and errors[12] > 0.9
    # An exclusion of the user's own still holds against a selection that chooses the band.
    with pytest.raises(ValueError, match="bands chooses band 14, which is excluded"):
        corvane.evaluate(cube, [screened, [0, 14]])


def test_baselines_leave_out_the_bands_the_files_bad_band_list_marks(tmp_path):
    # Bands 2 and 6 are marked bad and have by far the largest variance, so
    # the variance baseline would take them first if it could.
    rng = np.random.default_rng(5)
    cube = 1000 + rng.normal(0, 20, (9, 20, 24))
    cube[[2, 6]] = 1000 + rng.normal(0, 400, (2, 20, 24))
    cube.clip(0, None).astype("<u2").tofile(tmp_path / "scene.raw")
    bbl = ", ".join("0" if b in (2, 6) else "1" for b in range(9))
    (tmp_path / "scene.hdr").write_text(
        "ENVI\nsamples = 24\nlines = 20\nbands = 9\nheader offset = 0\nfile type = ENVI Standard\n"
        f"data type = 12\ninterleave = bsq\nbyte order = 0\nbbl = {{{bbl}}}\n"
    )
    path = str(tmp_path / "scene.hdr")
    selection = corvane.select_bands(path, 3)
    assert selection.excluded[2] == selection.excluded[6] == "bad band list"
    rows = {(r["method"], r["k"]): r for r in corvane.evaluate(path, [selection], k=[3], draws=3)}
    for baseline in ("even", "variance"):
        assert not {2, 6} & set(rows[baseline, 3]["bands"]), baseline
    errors = rows["method 1", 3]["nrmse_per_band"]
    assert np.isnan(errors[[2, 6]]).all()


def test_exclude_takes_band_indices_as_select_bands_takes_them(scene):
    # A negative index counted from the end, and one past the bands was refused: both were ignored.
    args = dict(k=[3], band_axis=-1, baselines=("even", "variance"))
    want = [r["bands"] for r in corvane.evaluate(scene, exclude=[0, 16, 17], **args)]
    for exclude in ([0, -1, -2], (b for b in (0, 17, 16)), [0, slice(16, None)]):
        assert [r["bands"] for r in corvane.evaluate(scene, exclude=exclude, **args)] == want, exclude
    for exclude, message in (([18], "band index 18 is out of range for 18 bands"), ([-19], "index -19 is out")):
        with pytest.raises(ValueError, match=message):
            corvane.evaluate(scene, exclude=exclude, **args)


def test_no_data_is_what_select_bands_takes_it_to_be(scene, tmp_path):
    # A file's own no-data value was ignored, and a float32 sample never equalled the float64 value
    # given for it: the pixels of no data were scored as data.
    cube = scene.astype(np.int16)
    cube[2:5, 3:6, :] = -9999
    header = write_envi(tmp_path / "cube", cube)
    with open(header, "a") as f:
        f.write("data ignore value = -9999\n")
    floats = scene.astype(np.float32)
    floats[2:5, 3:6, :] = np.float32(-9999.99)
    holes = np.where(cube == -9999, np.nan, scene)
    args = dict(k=[3], baselines=("even", "variance"))
    want = [r["nrmse"] for r in corvane.evaluate(holes, band_axis=-1, **args)]
    for name, given, keywords in (("the file's own", str(header), {}),
                                  ("float32", floats, dict(band_axis=-1, nodata=-9999.99))):
        assert [r["nrmse"] for r in corvane.evaluate(given, **keywords, **args)] == pytest.approx(want, rel=1e-12), name
    assert corvane.select_bands(str(header), 3).valid_pixels == np.isfinite(holes[..., 0]).sum()
    # A value of each band's own: the command line took the first band's for every band.
    gdal = pytest.importorskip("osgeo.gdal")
    cube[10:12, :4, 5] = -1
    tif = tmp_path / "cube.img"  # Erdas Imagine: a no-data value a band (a GeoTIFF has one for all)
    out = gdal.GetDriverByName("HFA").Create(str(tif), cube.shape[1], cube.shape[0], cube.shape[2], gdal.GDT_Int16)
    for b in range(cube.shape[2]):
        out.GetRasterBand(b + 1).WriteArray(cube[..., b])
        out.GetRasterBand(b + 1).SetNoDataValue(-1 if b == 5 else -9999)
    out = None
    holes[10:12, :4] = np.nan
    want = corvane.evaluate(holes, band_axis=-1, **args)
    assert corvane.select_bands(str(tif), 3).valid_pixels == np.isfinite(holes[..., 0]).sum()
    assert [r["nrmse"] for r in corvane.evaluate(str(tif), **args)] == pytest.approx([r["nrmse"] for r in want], rel=1e-12)
    assert main([str(tif), "--k", "3", "--baselines", "even,variance", "--csv", str(tmp_path / "t.csv")]) == 0
    assert (tmp_path / "t.csv").read_text() == corvane.evaluate(str(tif), **args).to_csv()
