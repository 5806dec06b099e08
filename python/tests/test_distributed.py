"""corvane.distributed on a LocalCluster of three worker processes: select_bands' answer, the same
run folder, from every source form and with every option (or its refusal, in its words); a worker
killed mid-run; many scenes with one broken; progress in a log; the matrix of a real scene."""

import json
import os
import pickle
import signal

import numpy as np
import pytest

import corvane
from corvane import _corvane
from conftest import read_envi, scene_header, write_envi

distributed = pytest.importorskip("distributed", reason="Dask distributed is not installed (python3-distributed)")
da = pytest.importorskip("dask.array", reason="Dask is not installed (python3-dask)")

from corvane import distributed as cd  # noqa: E402

# The run folder's files that must be the same byte for byte; the record is compared but for
# the fields that name the front.
SAME = ["selection.csv", "clusters.csv", "bands.csv", "spectrum.csv", "distances.npy", "linkage.npy"]
NODATA = -9999.0


@pytest.fixture(scope="module")
def client(dask_client):
    return dask_client


def generated(seed=3, rows=41, cols=29, n=14):
    """Smooth mixtures with noise, (rows, cols, bands): band 3 a copy of band 2, band 5 constant,
    band 9 noise alone, and pixels of no data in band 11."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    a, b = np.sin(x / 5.0) + y / rows, np.cos(y / 7.0) * x / cols
    cube = np.empty((rows, cols, n), np.float32)
    for i in range(n):
        w = i / n
        cube[..., i] = 1000 * (w * a + (1 - w) * b) + rng.normal(0, 4 + i, (rows, cols))
    cube[..., 3] = cube[..., 2]
    cube[..., 5] = 7.0
    cube[..., 9] = rng.normal(500, 60, (rows, cols))
    cube[rng.random((rows, cols)) < 0.02, 11] = NODATA
    return cube


WAVELENGTHS = 400.0 + 10 * np.arange(14)


def record(selection):
    r = dict(selection.record)
    for field in ("program", "command_line", "date"):
        r.pop(field)
    return r


def expect_same_run(got, want, folder, name=""):
    """The same selection and the same run folder, but for the front the record names."""
    assert got.record["program"] == "corvane (Python, distributed)", name
    assert record(got) == record(want), name
    assert got.notes == want.notes, name
    assert np.array_equal(got.distances.view(np.uint32), want.distances.view(np.uint32)), name
    got.save(folder / "got", overwrite=True)
    want.save(folder / "want", overwrite=True)
    for f in SAME:
        if (folder / "want" / f).exists() or (folder / "got" / f).exists():
            assert (folder / "got" / f).read_bytes() == (folder / "want" / f).read_bytes(), f"{name}: {f}"


def test_the_default_run_screens_folds_and_leaves_out_as_on_one_machine(client, tmp_path):
    cube = generated()
    want = corvane.select_bands(cube, 4, levels_from=8, band_axis=-1, nodata=NODATA)
    # The cases hold to their purpose: each screen has a band to act on.
    assert want.folded == {3: 2} and want.excluded[5] == "constant" and want.excluded[9].startswith("low signal")
    assert want.valid_pixels < cube.shape[0] * cube.shape[1]
    got = cd.select_bands(cube, 4, client, levels_from=8, band_axis=-1, nodata=NODATA)
    expect_same_run(got, want, tmp_path)
    # A Selection like any: it pickles, clusters again and saves.
    back = pickle.loads(pickle.dumps(got))
    assert record(back) == record(want)
    assert back.at(3).bands.tolist() == want.at(3).bands.tolist()


def forms(cube, client, tmp_path):
    """The cube as users hold it on a cluster: (name, source, keywords, what select_bands takes the
    same for)."""
    import xarray as xr

    np.save(tmp_path / "cube.npy", cube)
    mapped = np.load(tmp_path / "cube.npy", mmap_mode="r")
    in_memory = np.ascontiguousarray(np.moveaxis(cube, -1, 0))
    header = write_envi(tmp_path / "cube", cube)
    with open(header, "a") as f:
        f.write("wavelength units = Nanometers\nwavelength = {" + ", ".join(f"{w:g}" for w in WAVELENGTHS) + "}\n")
    lazy = xr.DataArray(da.from_array(cube, chunks=(16, 29, 14)), dims=("y", "x", "band"),
                        coords={"wavelength": ("band", WAVELENGTHS)})
    lazy.coords["wavelength"].attrs["units"] = "nm"
    named = dict(wavelengths=WAVELENGTHS, wavelength_unit="nm")
    hidden = np.zeros(cube.shape, bool)
    hidden[::7, ::5, 4] = True
    return [
        ("a masked array in memory", np.ma.masked_array(cube, mask=hidden), dict(band_axis=-1),
         (np.where(hidden, np.float32(np.nan), cube), dict(band_axis=-1))),
        ("a Dask array of masked chunks", da.ma.masked_array(da.from_array(cube, chunks=(16, 29, 14)), mask=hidden),
         dict(band_axis=-1), (np.where(hidden, np.float32(np.nan), cube), dict(band_axis=-1))),
        ("an array over a mapped .npy", mapped, dict(band_axis=-1), (cube, dict(band_axis=-1))),
        ("a Dask array over a mapped .npy", da.from_array(mapped, chunks=(13, 29, 14)), dict(band_axis=-1),
         (cube, dict(band_axis=-1))),
        ("a Dask array in odd chunks", da.from_array(cube, chunks=(10, 7, 5)), dict(band_axis=-1),
         (cube, dict(band_axis=-1))),
        ("a persisted Dask array", client.persist(da.from_array(cube, chunks=(20, 29, 14))), dict(band_axis=-1),
         (cube, dict(band_axis=-1))),
        ("a DataArray over Dask", lazy, {}, (cube, dict(band_axis=-1, **named))),
        ("an array in memory, bands first", in_memory, dict(band_axis=0), (in_memory, dict(band_axis=0))),
        ("a table of pixels", da.from_array(cube.reshape(-1, 14), chunks=(300, 14)), {},
         (cube.reshape(-1, 14), {})),
        ("a path", str(header), {}, (str(header), {})),
    ] + odd_path(header) + [(f"a tiled GeoTIFF, {layout} interleaved", str(t), {}, (str(t), {})) for layout, t in geotiffs(cube, tmp_path)]


def odd_path(header):
    """The cube again in a folder whose name is not UTF-8, named by its bytes."""
    folder = os.fsencode(header.parent) + b"/sc\xe8ne"
    try:
        os.mkdir(folder)
    except OSError:
        return []
    for suffix in (".hdr", ".raw"):
        with open(os.fsencode(header.with_suffix(suffix)), "rb") as f, open(folder + b"/cube" + os.fsencode(suffix), "wb") as g:
            g.write(f.read())
    return [("a path that is not UTF-8", folder + b"/cube.hdr", {}, (folder + b"/cube.hdr", {}))]


def geotiffs(cube, tmp_path):
    """The cube as GeoTIFFs of 16 x 16 tiles, band after band and pixel after pixel."""
    try:
        from osgeo import gdal
    except ImportError:
        return []
    gdal.UseExceptions()
    out = []
    for layout in ("BAND", "PIXEL"):
        path = tmp_path / f"cube-{layout}.tif"
        ds = gdal.GetDriverByName("GTiff").Create(str(path), cube.shape[1], cube.shape[0], cube.shape[2],
                                                  gdal.GDT_Float32, [f"INTERLEAVE={layout}", "TILED=YES",
                                                                     "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
        for b in range(cube.shape[2]):
            ds.GetRasterBand(b + 1).WriteArray(cube[..., b])
        ds = None
        out.append((layout, path))
    return out


def test_every_source_form_gives_select_bands_run_folder(client, tmp_path):
    pytest.importorskip("xarray")
    cube = generated(5)
    for name, source, keywords, (local, local_keywords) in forms(cube, client, tmp_path):
        want = corvane.select_bands(local, 4, levels_from=8, nodata=NODATA, **local_keywords)
        got = cd.select_bands(source, 4, client, levels_from=8, nodata=NODATA, **keywords)
        expect_same_run(got, want, tmp_path, name)
        assert np.array_equal(got.wavelengths, want.wavelengths) if want.wavelengths is not None \
            else got.wavelengths is None, name


def test_a_mapped_array_is_read_by_the_workers_from_its_file(tmp_path):
    # Not shipped inside the tasks: the workers map the file by its path and offset.
    cube = generated(6)
    np.save(tmp_path / "cube.npy", cube)
    mapped = np.load(tmp_path / "cube.npy", mmap_mode="r")
    for source in (mapped, mapped[::-1, :, 2:], da.from_array(mapped)):
        src = cd._Source(source, -1, None, "")
        assert src.kind == "mapped"
        assert np.array_equal(cd._piece(src.mapping), src.array if isinstance(source, np.ndarray)
                              else np.moveaxis(mapped, -1, 0))


OPTIONS = [
    ("global scaling", {"scale": "global"}),
    ("clip scaling", {"scale": ("clip", 2, 98)}),
    ("method 2", {"method": "kl"}),
    ("method 2, screened", {"method": "kl", "screen_noisy": True}),
    ("bands excluded", {"exclude": [0, range(6, 8)]}),
    ("wavelengths excluded", {"exclude_wavelengths": [(455, 475)], "wavelengths": WAVELENGTHS,
                              "wavelength_unit": "nm"}),
    ("constant bands kept", {"keep_constant": True}),
    ("no screen", {"screen_noisy": False}),
    ("a screen of its own", {"screen_noisy": 40.0}),
    ("NaN for no data", {"nodata": None}),
    ("levels from 9", {"levels_from": 9}),
    # Refused, in the same words.
    ("stop at a copy", {"on_identical": "stop"}),
    ("levels past the bands left", {"levels_from": 11}),
    ("every pixel invalid somewhere", {"nodata": 7.0}),
]


@pytest.mark.parametrize("name,options", OPTIONS, ids=[o[0] for o in OPTIONS])
def test_every_option_gives_select_bands_answer(client, tmp_path, name, options):
    cube = generated(7)
    cube[cube == NODATA] = np.nan if options.get("nodata", NODATA) is None else NODATA
    options = {"levels_from": 8, "nodata": NODATA, **options}
    options = {k: v for k, v in options.items() if v is not None}
    try:
        want = corvane.select_bands(cube, 4, band_axis=-1, **options)
    except ValueError as e:
        with pytest.raises(ValueError) as refused:
            cd.select_bands(da.from_array(cube, chunks=(15, 29, 14)), 4, client, band_axis=-1, **options)
        assert str(refused.value) == str(e)
        return
    got = cd.select_bands(da.from_array(cube, chunks=(15, 29, 14)), 4, client, band_axis=-1, block_bands=3,
                          slab_rows=9, **options)
    expect_same_run(got, want, tmp_path, name)


def test_a_worker_killed_mid_run_leaves_the_selection_unchanged(client, tmp_path):
    cube = generated(11, 120, 90, 24)
    np.save(tmp_path / "cube.npy", cube)
    mapped = np.load(tmp_path / "cube.npy", mmap_mode="r")
    want = corvane.select_bands(cube, 4, band_axis=-1, nodata=NODATA)
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    killed = []

    def kill_once(phase, done, total):
        # Once the measuring has begun, a worker holding blocks of bands goes.
        if phase == "measuring" and done >= 1 and not killed:
            os.kill(victim, signal.SIGKILL)
            killed.append((done, total))

    got = cd.select_bands(mapped, 4, client, band_axis=-1, nodata=NODATA, block_bands=3, progress=kill_once)
    assert killed and killed[0][0] < killed[0][1], "the run ended before the worker was killed"
    assert victim not in client.run(os.getpid).values()
    expect_same_run(got, want, tmp_path)


def test_select_many_gives_selections_and_the_failure_of_a_broken_scene_in_order(client, tmp_path):
    scenes = [generated(s, 30, 20) for s in (7, 8)]
    header = write_envi(tmp_path / "second", scenes[1])
    sources = [scenes[0], str(tmp_path / "missing.hdr"), str(header)]
    out = [tmp_path / f"run{k}" for k in range(3)]
    results = cd.select_many(sources, 3, client, out_dirs=out, levels_from=5, band_axis=-1)
    assert isinstance(results[1], FileNotFoundError) and "missing.hdr" in str(results[1])
    for k, want in ((0, corvane.select_bands(scenes[0], 3, levels_from=5, band_axis=-1)),
                    (2, corvane.select_bands(str(header), 3, levels_from=5))):
        assert isinstance(results[k], corvane.Selection)
        assert record(results[k]) == record(want)
        assert record(corvane.load_selection(out[k])) == record(want)
    assert not out[1].exists()


@pytest.mark.parametrize("options, error, message", [
    ({"method": "nope"}, ValueError, "method"),
    ({"spread": -1}, ValueError, "spread"),
    ({"levels": 5}, TypeError, "levels"),
    ({"workers": 2}, TypeError, "workers"),
])
def test_select_many_refuses_bad_options_before_any_task(options, error, message):
    # No cluster is needed: nothing is submitted.
    with pytest.raises(error, match=message):
        cd.select_many([generated(7, 30, 20)], 3, None, **options)


def test_progress_in_a_log_is_a_line_per_tenth(client, capsys):
    cube = generated(9)
    cd.select_bands(cube, 4, client, band_axis=-1, nodata=NODATA, block_bands=2, progress=True)
    lines = capsys.readouterr().err.splitlines()
    for phase in ("reading", "measuring"):
        said = [line for line in lines if line.startswith(f"corvane: {phase} ")]
        assert 2 <= len(said) <= 11, said
        assert said[-1] == f"corvane: {phase} 100 %"


def masked_single_machine(cube, method):
    """The core's matrix of the cube's bands scaled, as written out here, over the pixels valid in
    every band."""
    x = np.moveaxis(cube, -1, 0).astype(np.float64)
    kept = x[:, (np.isfinite(x) & (x != NODATA)).all(axis=0)]
    low, high = kept.min(axis=1, keepdims=True), kept.max(axis=1, keepdims=True)
    width = np.where(high > low, high - low, 1.0)
    q = np.where(high > low, np.floor(255.0 * (kept - low) / width + 0.5), 0).astype(np.uint8)
    return _corvane.band_distances(np.ascontiguousarray(q), method, True, 1)[0]


@pytest.mark.parametrize("method", [1, 2])
def test_ranges_are_over_the_pixels_valid_in_every_band_on_any_threads_and_any_cluster(client, method):
    cube = generated(13)
    cube[4, 7, 6] = np.nan
    # The extremes of bands 0 and 1 lie where another band holds no data.
    cube[4, 7, 0] = 1e6
    cube[np.argwhere(cube[..., 11] == NODATA)[0][0], np.argwhere(cube[..., 11] == NODATA)[0][1], 1] = -1e6
    want = masked_single_machine(cube, method)
    # Each band's range must wait for the whole mask, on any number of threads.
    for workers in (1, 4, None):
        s = corvane.select_bands(cube, 3, levels_from=6, method=method, nodata=NODATA, keep_constant=True,
                                 screen_noisy=False, workers=workers, band_axis=-1)
        c = s.clustered
        assert np.array_equal(s.distances.view(np.uint32), want[np.ix_(c, c)].view(np.uint32)), workers
    got = cd.band_distances(cube, method, client, band_axis=-1, nodata=NODATA, rate_artefacts=True, block_bands=4)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def single_machine(cube, method, band_axis=-1):
    """The core's matrix of the cube's 8-bit bands, on this process."""
    bands, valid = corvane.quantize(cube, band_axis=band_axis)
    assert valid.all()
    block = np.ascontiguousarray(np.moveaxis(bands, band_axis, 0).reshape(bands.shape[band_axis], -1))
    return _corvane.band_distances(block, method, False, 0)[0]


@pytest.mark.parametrize("method", [1, 2])
def test_a_real_scene_matrix_is_the_single_machine_one(client, method):
    cube = read_envi(scene_header("samson")).astype(np.float32)
    want = single_machine(cube, method)
    got = cd.band_distances(da.from_array(cube, chunks=(32, 95, 52)), method, client, band_axis=-1,
                            block_bands=40, slab_rows=12)
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def test_a_path_only_the_workers_see_is_described_on_one(client, tmp_path, monkeypatch):
    cube = generated(12)
    header = write_envi(tmp_path / "cube", cube)
    want = corvane.select_bands(str(header), 4, levels_from=8, nodata=NODATA)
    real = os.path.exists
    monkeypatch.setattr(cd.os.path, "exists", lambda p: False if str(p) == str(header) else real(p))
    got = cd.select_bands(str(header), 4, client, levels_from=8, nodata=NODATA)
    assert json.dumps(record(got)) == json.dumps(record(want))


def test_block_and_slab_sizes_below_one_are_refused(client):
    cube = generated(5)
    for option in ("block_bands", "slab_rows"):
        with pytest.raises(ValueError, match=f"{option} must be 1 or more, not 0"):
            cd.select_bands(cube, 4, client, band_axis=-1, nodata=NODATA, **{option: 0})


def test_the_same_array_selected_run_after_run_is_never_cancelled(client):
    # Slabs scattered by their content took the keys of the run before, whose release cancelled
    # them: about one run in five failed with CancelledError.
    cube = generated(13)
    want = corvane.select_bands(cube, 4, band_axis=-1, nodata=NODATA)
    for _ in range(8):
        got = cd.select_bands(cube.copy(), 4, client, band_axis=-1, nodata=NODATA)
        assert got.distances.tobytes() == want.distances.tobytes()


def test_64_bit_integers_that_float64_cannot_hold_are_refused_as_on_one_machine(client):
    cube = generated(14).astype(np.int64)
    cube[..., 6] += 2**60
    with pytest.raises(ValueError) as local:
        corvane.select_bands(cube, 4, band_axis=-1)
    assert "band index 6 holds" in str(local.value)
    for source in (cube, da.from_array(cube, chunks=(20, 29, 5))):
        with pytest.raises(ValueError) as refused:
            cd.select_bands(source, 4, client, band_axis=-1)
        assert str(refused.value) == str(local.value)
