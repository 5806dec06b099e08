"""corvane.distributed on a LocalCluster of worker processes: the single
machine's matrix and selection bit for bit, with no-data pixels, with a
worker killed mid-run, and many scenes with one broken."""

import os
import threading
import time

import pickle

import numpy as np
import pytest

import corvane
from corvane import _corvane
from conftest import read_envi, scene_header

distributed = pytest.importorskip("distributed", reason="Dask distributed is not installed (python3-distributed)")
da = pytest.importorskip("dask.array", reason="Dask is not installed (python3-dask)")

from corvane import distributed as cd  # noqa: E402


@pytest.fixture(scope="module")
def client():
    try:
        cluster = distributed.LocalCluster(
            n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit="2GiB"
        )
    except Exception as e:  # no processes or sockets here
        pytest.skip(f"a LocalCluster cannot start here: {e}")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def single_machine(cube, method, band_axis=-1, rate_artefacts=False):
    """The core's matrix of the cube's 8-bit bands, on this process."""
    bands, valid = corvane.quantize(cube, band_axis=band_axis)
    assert valid.all()
    block = np.ascontiguousarray(np.moveaxis(bands, band_axis, 0).reshape(bands.shape[band_axis], -1))
    return _corvane.band_distances(block, method, rate_artefacts, 0)[0]


def bits(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    return a.view(np.uint32)


def generated(seed, rows, cols, n):
    """Smooth mixtures with noise, a copy of a band holding 0 and 1, and a constant band."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    a, b = np.sin(x / 5.0) + y / rows, np.cos(y / 7.0) * x / cols
    cube = np.empty((rows, cols, n), np.float32)
    for i in range(n):
        w = i / n
        cube[..., i] = 1000 * (w * a + (1 - w) * b) + rng.normal(0, 40 + 10 * i, (rows, cols))
    cube[..., 3] = cube[..., 2]
    cube[..., 5] = 7.0
    return cube


def expect_same_selection(got, want):
    assert np.array_equal(got.bands, want.bands)
    assert got.levels.keys() == want.levels.keys()
    for k in want.levels:
        assert np.array_equal(got.levels[k], want.levels[k])
        assert np.array_equal(got.labels(k), want.labels(k))
    assert np.array_equal(got.clustered, want.clustered)
    assert got.folded == want.folded
    assert got.excluded == want.excluded
    assert np.array_equal(bits(got.distances), bits(want.distances))
    assert np.array_equal(bits(got.entropies), bits(want.entropies))
    assert got.re_rated == want.re_rated
    assert (got.linkage is None) == (want.linkage is None)
    if want.linkage is not None:
        assert np.array_equal(got.linkage, want.linkage)
    assert got.valid_pixels == want.valid_pixels


@pytest.mark.parametrize("method", [1, 2])
def test_real_scene_matrix_is_the_single_machine_one(client, method):
    cube = read_envi(scene_header("samson")).astype(np.float32)
    want = single_machine(cube, method)
    # Tiles of 40 bands and chunks of 12 rows: many tasks, many pieces each.
    got = cd.band_distances(da.from_array(cube, chunks=(32, 95, 52)), method, client, tile_bands=40, pixel_chunk=95 * 12, band_axis=-1)
    assert got.shape == want.shape
    assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize("method", ["mi", "kl"])
def test_generated_scene_whose_pixels_are_no_multiple_of_the_chunk(client, method):
    cube = generated(3, 37, 23, 14)
    number = {"mi": 1, "kl": 2}[method]
    # 5 rows a chunk, 37 rows: the last chunk is short.
    got = cd.band_distances(cube, method, client, tile_bands=4, pixel_chunk=23 * 5, band_axis=-1)
    assert np.array_equal(bits(got), bits(single_machine(cube, number)))
    rated = cd.band_distances(cube, method, client, tile_bands=4, pixel_chunk=23 * 5, rate_artefacts=True, band_axis=-1)
    assert np.array_equal(bits(rated), bits(single_machine(cube, number, rate_artefacts=True)))
    # The selection: the constant band left out, the copy folded, as on one machine.
    want = corvane.select_bands(cube, 4, method=method, levels_from=8, screen_noisy=False, band_axis=-1)
    sel = cd.select_bands(cube, 4, client, method=method, levels_from=8, tile_bands=5, pixel_chunk=23 * 7, band_axis=-1)
    assert sel.excluded == {5: "constant"} and sel.folded == {3: 2}
    expect_same_selection(sel, want)


def test_scaling_is_that_of_quantize():
    rng = np.random.default_rng(1)
    samples = np.concatenate([rng.normal(0, 1e3, 5000), [-1e-300, 0.0, 1e9, -3.5]])
    low, high = samples.min(), samples.max()
    want, _ = corvane.quantize(samples.reshape(1, -1, 1), band_axis=-1)
    # The tasks scale with the quantiser's own function; an empty range gives 0.
    got = _corvane.scale_rows(np.stack([samples, samples]), [low, 2.0], [high, 2.0])
    assert np.array_equal(got[0], want.ravel()) and not got[1].any()


def no_data_scene():
    cube = generated(5, 41, 19, 12)
    rng = np.random.default_rng(2)
    cube[rng.random(cube.shape) < 0.01] = -9999.0
    cube[3, 4, 7] = np.nan
    cube[0, :, 9] = -9999.0
    return cube


def test_single_machine_ranges_with_no_data_are_over_the_pixels_valid_in_all_bands():
    # Each band's range must wait for the whole mask, on any number of threads.
    cube = no_data_scene()
    x = np.moveaxis(cube, -1, 0).astype(np.float64)
    valid = (np.isfinite(x) & (x != -9999.0)).all(axis=0)
    kept = x[:, valid]
    q = _corvane.scale_rows(np.ascontiguousarray(kept), kept.min(axis=1), kept.max(axis=1))
    want = _corvane.band_distances(q, 1, True, 1)[0]
    for workers in (1, 4, None):
        s = corvane.select_bands(cube, 3, levels_from=6, nodata=-9999.0, keep_constant=True, workers=workers, band_axis=-1)
        assert s.folded == {3: 2}
        c = s.clustered
        assert np.array_equal(bits(s.distances), bits(want[np.ix_(c, c)])), workers


@pytest.mark.parametrize("method", ["mi", "kl"])
def test_no_data_pixels_give_the_masked_single_machine_answer(client, method):
    cube = no_data_scene()
    cube[..., 3] += np.float32(0.5) * cube[..., 4]  # no copy: every band stays
    kwargs = dict(method=method, levels_from=6, nodata=-9999.0)
    want = corvane.select_bands(cube, 3, keep_constant=True, screen_noisy=False, band_axis=-1, **kwargs)
    assert not want.folded and not want.excluded
    got = cd.select_bands(
        da.from_array(cube, chunks=(10, 19, 12)), 3, client, keep_constant=True,
        tile_bands=5, pixel_chunk=19 * 6, **kwargs, band_axis=-1
    )
    assert got.valid_pixels == want.valid_pixels < 41 * 19
    expect_same_selection(got, want)
    # A selection made on a cluster is a Selection like any: it pickles, clusters again, saves.
    back = pickle.loads(pickle.dumps(got))
    expect_same_selection(back, want)
    assert back.at(2).bands.tolist() == want.at(2).bands.tolist()
    # The matrix alone, as the selection rates it.
    matrix = cd.band_distances(cube, method, client, nodata=-9999.0, rate_artefacts=True, tile_bands=7, band_axis=-1)
    assert np.array_equal(bits(matrix), bits(want.distances))
    expect_same_selection(
        cd.select_bands(cube, 3, client, **kwargs, band_axis=-1),
        corvane.select_bands(cube, 3, screen_noisy=False, band_axis=-1, **kwargs),
    )
    # NaN is never data, whatever nodata says.
    nan = cube.copy()
    nan[nan == -9999.0] = np.nan
    assert np.array_equal(bits(cd.band_distances(nan, method, client, rate_artefacts=True, band_axis=-1)), bits(want.distances))


def test_select_many_returns_the_good_scenes_and_the_error(client, tmp_path):
    scenes = [generated(s, 30, 20, 10) for s in (7, 8)]
    sources = [scenes[0], str(tmp_path / "missing.tif"), scenes[1]]
    out = [tmp_path / f"run{k}" for k in range(3)]
    results = cd.select_many(sources, 3, client, out_dirs=out, levels_from=5, band_axis=-1)
    assert [r["ok"] for r in results] == [True, False, True]
    assert "missing.tif" in results[1]["error"]
    for k in (0, 2):
        want = corvane.select_bands(scenes[k // 2], 3, levels_from=5, band_axis=-1)
        assert np.array_equal(results[k]["bands"], want.bands)
        saved = corvane.load_selection(out[k])
        assert np.array_equal(saved.bands, want.bands)
    assert not out[1].exists()


def test_a_worker_killed_mid_run_leaves_the_result_unchanged(client):
    cube = generated(11, 400, 300, 48)
    want = single_machine(cube, 1)
    workers = client.scheduler_info()["workers"]
    victim, info = sorted(workers.items())[0]
    pid = client.run(os.getpid, workers=[victim])[victim]
    delay = 1.0

    def die_later(delay=delay):
        threading.Timer(delay, os._exit, (1,)).start()

    start = time.monotonic()
    client.run(die_later, workers=[victim])
    got = cd.band_distances(cube, 1, client, tile_bands=6, pixel_chunk=300 * 20, band_axis=-1)
    elapsed = time.monotonic() - start
    assert elapsed > delay, "the run ended before the worker was killed"
    pids = set(client.run(os.getpid).values())
    assert pid not in pids
    assert np.array_equal(bits(got), bits(want))
