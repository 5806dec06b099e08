"""select_bands and quantize against the programs, the golden runs and bad input."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import corvane
from conftest import data_dir, program, read_envi, read_pgm, run, scene_header, write_envi


@pytest.mark.parametrize(
    "scene,method,kini,kfin",
    [("samson", 1, 20, 5), ("samson", 2, 20, 5), ("hydice_urban", 1, 30, 10), ("hydice_urban", 2, 30, 10)],
)
def test_golden_runs_give_every_level(scene, method, kini, kfin):
    golden = data_dir() / "golden" / scene / f"m{method}_k{kini}_{kfin}" if data_dir() else None
    if golden is None or not golden.exists():
        pytest.skip("no golden run")
    cube = read_envi(scene_header(scene))
    s = corvane.select_bands(cube, kfin, levels_from=kini, band_axis=-1, options=corvane.Options.plain(method=method))
    assert sorted(s.levels) == list(range(kfin, kini + 1))
    for level in range(kfin, kini + 1):
        (posi,) = golden.glob(f"clusters_posi_{level:02d}outof*")
        expected = [int(line) for line in posi.read_text().split()]
        assert s.representatives(level).tolist() == expected, level


def _same_folder(python_dir, cube_dir):
    for name in ("distances.npy", "linkage.npy"):
        a, b = np.load(python_dir / name), np.load(cube_dir / name)
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes(), name
    for name in ("selection.csv", "clusters.csv", "spectrum.csv"):
        assert (python_dir / name).read_text() == (cube_dir / name).read_text(), name
    # An array has no band names; every other column is the same.
    rows = [[line.split(",")[:2] + line.split(",")[3:] for line in (d / "bands.csv").read_text().splitlines()] for d in (python_dir, cube_dir)]
    assert rows[0] == rows[1]
    mine, theirs = (json.loads((d / "selection.json").read_text()) for d in (python_dir, cube_dir))
    for field in ("method", "levels", "scaling", "valid_pixels", "bands", "clusters", "early_stop", "re_rated_pairs"):
        assert mine[field] == theirs[field], field
    for field in ("width", "height", "bands", "fingerprint", "data_type"):
        assert mine["cube"][field] == theirs["cube"][field], field


@pytest.mark.parametrize("scene,method", [("samson", 1), ("jasper_ridge", 2), ("salinas_a", 1), ("salinas_a", 2)])
def test_save_writes_the_folder_of_corvane_cube_select(tmp_path, scene, method):
    header = scene_header(scene)
    cube_tool = program("corvane-cube")
    run([cube_tool, "select", header, method, 12, 4, tmp_path / "cube", "--quiet"])
    s = corvane.select_bands(read_envi(header), 4, method=method, levels_from=12, band_axis=-1)
    if scene == "salinas_a":
        # Method 1's default screen leaves out band 148, whose pairs it would re-rate.
        assert s.re_rated if method == 2 else "excluded: low signal" in (s.record["bands"][147]["status"])
    s.save(tmp_path / "python")
    _same_folder(tmp_path / "python", tmp_path / "cube")
    # Read back, corvane-cube's folder gives the selection made in memory.
    back = corvane.load_selection(tmp_path / "cube")
    assert back.levels.keys() == s.levels.keys()
    for level in s.levels:
        assert back.representatives(level).tolist() == s.representatives(level).tolist()
        assert back.labels(level).tolist() == s.labels(level).tolist()
    assert back.linkage.tobytes() == s.linkage.tobytes() and back.distances.tobytes() == s.distances.tobytes()
    assert (back.folded, back.excluded, back.re_rated, back.stop) == (s.folded, s.excluded, s.re_rated, s.stop)
    assert back.clustered.tolist() == s.clustered.tolist() and back.kept.tolist() == s.kept.tolist()
    for key in ("mean", "p5", "p95"):
        assert np.array_equal(back.spectrum[key], s.spectrum[key], equal_nan=True)
    # subset takes the Python run folder as its own, and makes the same subset.
    run([cube_tool, "subset", header, tmp_path / "python", tmp_path / "a.raw"])
    run([cube_tool, "subset", header, tmp_path / "cube", tmp_path / "b.raw"])
    assert (tmp_path / "a.raw").read_bytes() == (tmp_path / "b.raw").read_bytes()


def test_subset_refuses_a_python_run_on_another_cube(tmp_path, scene):
    s = corvane.select_bands(scene, 3, band_axis=-1)
    s.save(tmp_path / "run")
    other = scene.copy()
    other[0, 0, 0] += 1
    header = write_envi(tmp_path / "other", other)
    result = subprocess.run(
        [str(program("corvane-cube")), "subset", str(header), str(tmp_path / "run"), str(tmp_path / "out.hdr")],
        capture_output=True,
        text=True,
    )
    assert result.returncode != 0 and "fingerprint" in result.stderr


def test_save_refuses_to_overwrite_unless_asked(tmp_path, scene):
    s = corvane.select_bands(scene, 3, band_axis=-1)
    s.save(tmp_path / "run")
    with pytest.raises(FileExistsError, match="already holds .*; add overwrite=True"):
        s.save(tmp_path / "run")
    s.at(2).save(tmp_path / "run", overwrite=True)
    assert json.loads((tmp_path / "run" / "selection.json").read_text())["levels"]["kfin"] == 2


@pytest.mark.parametrize("scale,option", [("band", []), ("global", ["--scale", "global"]), (("clip", 2, 98), ["--scale", "clip:2-98"])])
def test_quantize_gives_the_samples_of_split(tmp_path, scene, scale, option):
    cube = scene.astype(np.float32)
    cube[3:9, 5:7, 4] = np.nan
    cube[0, :, 2] = -9999
    header = write_envi(tmp_path / "c", cube)
    run([program("corvane-cube"), "split", header, tmp_path / "bands", "--nodata", "-9999"] + option)
    bands, valid = corvane.quantize(cube, scale=scale, nodata=-9999, band_axis=-1)
    assert bands.shape == cube.shape and bands.dtype == np.uint8
    for b in range(cube.shape[-1]):
        assert np.array_equal(bands[..., b], read_pgm(tmp_path / "bands" / f"band_{b + 1:03d}.pgm")), b
    assert valid.shape == cube.shape[:2]
    assert not valid[3:9, 5:7].any() and not valid[0].any() and valid.sum() == 30 * 40 - 12 - 40 + 0


def test_any_layout_and_band_axis_gives_the_same_selection(scene):
    expected = corvane.select_bands(scene, 4, levels_from=8, band_axis=-1)
    layouts = {
        "bands first": (np.ascontiguousarray(np.moveaxis(scene, -1, 0)), 0),
        "bands in the middle": (np.ascontiguousarray(np.moveaxis(scene, -1, 1)), 1),
        "fortran": (np.asfortranarray(scene), -1),
        "every other row": (np.repeat(scene, 2, axis=0)[::2], -1),
        "big endian": (scene.astype(">u2"), 2),
        "read-only": (scene.copy(), -1),
    }
    layouts["read-only"][0].setflags(write=False)
    for name, (cube, axis) in layouts.items():
        s = corvane.select_bands(cube, 4, levels_from=8, band_axis=axis)
        assert {k: v.tolist() for k, v in s.levels.items()} == {k: v.tolist() for k, v in expected.levels.items()}, name
        assert s.fingerprint == expected.fingerprint, name
    table = corvane.select_bands(scene.reshape(-1, scene.shape[-1]), 4, levels_from=8, band_axis=-1)
    assert table.bands.tolist() == expected.bands.tolist()
    assert table.distances.tobytes() == expected.distances.tobytes()


def test_fill_and_nan_take_no_part(scene):
    expected = corvane.select_bands(scene.astype(np.float64), 5, levels_from=9, band_axis=-1)
    padded = np.full((60, 40, scene.shape[-1]), -1.0)
    padded[:30] = scene
    s = corvane.select_bands(padded, 5, levels_from=9, nodata=-1, band_axis=-1)
    assert s.valid_pixels == 30 * 40
    assert s.distances.tobytes() == expected.distances.tobytes()
    padded[30:] = np.nan
    # NaN is never data: with or without nodata=nan, those pixels take no part.
    for kwargs in ({"nodata": np.nan}, {}):
        s = corvane.select_bands(padded, 5, levels_from=9, band_axis=-1, **kwargs)
        assert [v.tolist() for v in s.levels.values()] == [v.tolist() for v in expected.levels.values()]
        assert any("1200 of 2400 pixels hold data" in n and "NaN" in n for n in s.notes), s.notes


def test_the_spectrum_is_that_of_the_valid_pixels(scene):
    cube = scene.astype(np.float32)
    cube[:10, :5] = np.nan
    s = corvane.select_bands(cube, 4, nodata=np.nan, band_axis=-1)
    valid = cube[~np.isnan(cube).any(axis=-1)]
    assert np.allclose(s.spectrum["mean"], valid.astype(np.float64).mean(axis=0), rtol=1e-12)
    low, high = valid.min(axis=0), valid.max(axis=0)
    step = (high - low) / 255
    for key, q in (("p5", 5), ("p95", 95)):
        # Read off the 8-bit levels: within a level of the samples' percentile.
        assert np.all(np.abs(s.spectrum[key] - np.percentile(valid, q, axis=0)) <= step * 1.01), key


def test_screening_leaves_out_constant_bands_and_folds_copies(scene):
    cube = scene.copy()
    cube[..., 3] = 0
    cube[..., 10] = 77
    cube[..., 12] = cube[..., 6] // 64  # few levels: an exact copy after scaling
    cube[..., 13] = cube[..., 12]
    cube[..., 15] = cube[..., 1]  # a copy of a band of every level
    for method in ("mi", "kl"):
        s = corvane.select_bands(cube, 5, method=method, levels_from=10, band_axis=-1)
        assert s.excluded == {3: "constant", 10: "constant"}
        assert s.folded == {13: 12, 15: 1}
        labels = s.labels()
        assert labels[3] == labels[10] == -1 and labels[13] == labels[12] >= 0
        assert 3 not in s.bands and 10 not in s.bands
        assert any("constant" in n for n in s.notes) and any(n.startswith("index 13 ") and n.endswith(" index 12; folded into it") for n in s.notes)
        assert len(s.clustered) == 14 and s.distances.shape == (14, 14)
        assert s.spectrum["mean"][3] == 0 and s.spectrum["mean"][10] == 77  # left out, still measured
    # Asked to stop where folding would fold, the run names the first such pair.
    with pytest.raises(ValueError, match="index 12 and index 13 are as good as identical, which on_identical='stop'"):
        corvane.select_bands(cube, 3, levels_from=14, on_identical="stop", band_axis=-1)


def test_an_early_stop_keeps_the_levels_reached_and_says_so(scene, tmp_path):
    # Two bands of grey levels 0 and 1 alone over the range of all bands: the
    # entropies put both levels in one bin, so method 1 rates the distance
    # between them as not a number, which ends the clustering at 2 clusters.
    cube = scene.astype(np.float64)
    low, step = cube.min(), (cube.max() - cube.min()) / 255
    rows, columns = np.indices(cube.shape[:2])
    cube[..., 3] = low + step * (columns % 2)
    cube[..., 9] = low + step * (rows % 2)
    with pytest.warns(RuntimeWarning, match="stopped at 2 clusters, above n_bands=1"):
        s = corvane.select_bands(cube, 1, levels_from=6, scale="global", screen_noisy=False, band_axis=-1)
    assert s.stopped_early and s.stop["level"] == 2 and s.stop["bands"] is None
    assert sorted(s.levels) == [2, 3, 4, 5, 6] and s.bands.tolist() == s.levels[2].tolist()
    assert s.linkage is None
    s.save(tmp_path / "run")
    back = corvane.load_selection(tmp_path / "run")
    assert s.stop["reason"] == "no distance left"
    assert back.stop == s.stop and back.linkage is None
    assert back.bands.tolist() == s.bands.tolist()


def test_labels_and_linkage_agree_with_scipy(scene):
    from scipy.cluster.hierarchy import fcluster

    s = corvane.select_bands(scene, 2, levels_from=12, band_axis=-1)
    assert s.linkage.shape == (len(s.clustered) - 1, 4)
    heights_rise = np.all(np.diff(s.linkage[:, 2]) >= 0)
    for level in s.levels:
        labels = s.labels(level)
        assert len(set(labels)) == level
        assert all(labels[r] == i for i, r in enumerate(s.representatives(level)))
        if heights_rise:
            ours = labels[s.clustered]
            theirs = fcluster(s.linkage, level, "maxclust")
            # The same partition, whatever the numbering.
            assert len(set(zip(ours, theirs))) == level


def test_workers_and_progress(scene):
    seen = []
    s1 = corvane.select_bands(scene, 4, workers=1, progress=lambda *a: seen.append(a), band_axis=-1)
    s7 = corvane.select_bands(scene, 4, workers=7, band_axis=-1)
    assert s1.distances.tobytes() == s7.distances.tobytes()
    phases = {p for p, _, _ in seen}
    assert phases == {"reading", "measuring"}
    for phase in phases:
        done = [d for p, d, t in seen if p == phase]
        total = {t for p, _, t in seen if p == phase}
        assert done == sorted(done) and done[-1] == max(total)


def test_a_progress_callback_that_raises_ends_the_run(scene):
    def fail(phase, done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        corvane.select_bands(scene, 4, progress=fail, band_axis=-1)


def test_two_threads_at_once_give_what_two_calls_in_turn_give(scene):
    other = np.flip(scene, axis=-1) + 3
    expected = [corvane.select_bands(c, 5, method=m, band_axis=-1).distances for c, m in ((scene, "mi"), (other, "kl"))]
    results = [None, None]

    def work(i, cube, method):
        results[i] = corvane.select_bands(cube, 5, method=method, workers=2, band_axis=-1).distances

    threads = [threading.Thread(target=work, args=a) for a in ((0, scene, "mi"), (1, other, "kl"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.tobytes() for r in results] == [e.tobytes() for e in expected]


def test_ctrl_c_cancels_a_run():
    rng = np.random.default_rng(3)
    cube = rng.integers(0, 4000, size=(1000, 1000, 60), dtype=np.uint16)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        corvane.select_bands(cube, 5, workers=2, band_axis=-1)
    # Well before the run's own end (several seconds on 2 workers).
    assert time.monotonic() - started < 2.5
    timer.join()
    # The module is still sound afterwards.
    assert corvane.select_bands(cube[:20, :20], 5, band_axis=-1).bands.size == 5


BAD = [
    (dict(cube=np.zeros((4, 4, 3), dtype=bool)), TypeError, "bool"),
    (dict(cube=np.zeros((4, 4, 3), dtype=np.complex64)), TypeError, "complex"),
    (dict(cube=np.zeros((4, 4, 3), dtype=np.float16)), TypeError, "float16"),
    (dict(cube=np.zeros((4, 4, 3, 2))), ValueError, "4"),
    (dict(cube=np.zeros(5)), ValueError, "1"),
    (dict(band_axis=3), ValueError, "band_axis"),
    (dict(band_axis=1.5), TypeError, "band_axis"),
    (dict(n_bands=0), ValueError, "n_bands"),
    (dict(n_bands=2.0), TypeError, "n_bands"),
    (dict(n_bands=True), TypeError, "n_bands"),
    (dict(n_bands=5, levels_from=3), ValueError, "levels_from"),
    (dict(n_bands=3, levels_from=18), ValueError, "smaller than the number of kept bands"),
    (dict(method="pca"), ValueError, "method"),
    (dict(scale="log"), ValueError, "scale"),
    (dict(scale=("clip", 50, 10)), ValueError, "clip"),
    (dict(nodata="none"), TypeError, "nodata"),
    (dict(exclude=[40]), ValueError, "out of range"),
    (dict(exclude="4-x"), TypeError, "exclude takes band indices from 0"),
    (dict(exclude_wavelengths=[(1450, 1340)]), ValueError, "reversed"),
    (dict(exclude_wavelengths=[(1340, 1450)]), ValueError, "gives no wavelengths"),
    (dict(exclude=range(17)), ValueError, "kept bands"),
    (dict(on_identical="merge"), ValueError, "on_identical"),
    (dict(workers=0), ValueError, "workers"),
    (dict(wavelengths=[1.0, 2.0]), ValueError, "wavelengths"),
    (dict(cube=np.zeros((0, 4, 3))), ValueError, "pixel"),
    (dict(cube=np.zeros((4, 4, 1))), ValueError, "2 bands"),
    (dict(cube=np.full((4, 4, 3), np.nan), nodata=np.nan, n_bands=2), ValueError, "no pixel is valid"),
    (dict(progress="yes"), TypeError, "progress"),
]


@pytest.mark.parametrize("changes,error,message", BAD, ids=[f"{i}-{b[2]}" for i, b in enumerate(BAD)])
def test_bad_input_raises_a_clear_error(scene, changes, error, message):
    args = dict(cube=scene, n_bands=3, band_axis=-1)
    args.update(changes)
    with pytest.raises(error, match=message):
        corvane.select_bands(**args)


def test_bad_input_to_quantize():
    bands, valid = corvane.quantize(np.array([[1.0, np.nan], [2.0, 3.0]]), band_axis=-1)
    assert valid.tolist() == [False, True] and bands[0].tolist() == [0, 0]
    with pytest.raises(ValueError, match="dimensions"):
        corvane.quantize(np.zeros(3), band_axis=-1)


def test_memory_stays_within_the_8_bit_copy_plus_64_mib():
    if os.environ.get("CORVANE_SANITIZE") == "1":
        pytest.skip("sanitizers change the process's memory")
    script = textwrap.dedent(
        """
        import resource, numpy as np, corvane
        rng = np.random.default_rng(5)
        cube = np.empty((512, 512, 200), dtype=np.uint16)
        for b in range(200):  # a band at a time, so that no temporary raises the peak before
            cube[..., b] = rng.integers(0, 60000, size=(512, 512), dtype=np.uint16)
        corvane.select_bands(cube[:4, :4], 3, band_axis=-1)  # every library loaded and warmed
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        corvane.select_bands(cube, 10, method="kl", band_axis=-1)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(before, after)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    before, after = map(int, out.split())
    limit = 200 * 512 * 512 + (64 << 20)
    assert after - before <= limit, f"the run added {(after - before) / 2**20:.1f} MiB"
