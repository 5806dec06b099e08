"""What users hold goes in, and comes back out counted from 0: arrays in both orders, tables,
xarray, paths, Spectral Python images; Selections pickle and show themselves in a notebook."""

import os
import pickle
import shutil
import warnings

import numpy as np
import pytest

import corvane
from conftest import write_envi


@pytest.fixture
def wavelengths(scene):
    return 400.0 + 10 * np.arange(scene.shape[-1])


def forms(scene, wavelengths, tmp_path):
    """The same cube as users hold it: (name, what to pass, keywords)."""
    import xarray as xr

    bands_first = np.ascontiguousarray(np.moveaxis(scene, -1, 0))
    big = np.zeros((scene.shape[0] * 2, scene.shape[1], scene.shape[2]), scene.dtype)
    big[::2] = scene  # a strided view of a larger array
    read_only = scene.copy()
    read_only.setflags(write=False)
    raw = np.zeros(scene.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(scene.dtype).reshape(bands_first.shape)  # as Dask's transfers may leave it
    unaligned[...] = bands_first
    padded = np.full((scene.shape[0] + 5,) + scene.shape[1:], np.nan)
    padded[5:] = scene  # NaN pixels take no part
    header = write_envi(tmp_path / "scene", scene)
    with open(header, "a") as f:
        f.write("wavelength units = nm\nwavelength = {" + ", ".join(f"{w:g}" for w in wavelengths) + "}\n")
    by_name = xr.DataArray(scene, dims=("y", "x", "band"), coords={"wavelength": ("band", wavelengths)})
    by_name.coords["wavelength"].attrs["units"] = "nm"
    first = xr.DataArray(bands_first, dims=("wavelength", "y", "x"), coords={"wavelength": wavelengths})
    first.coords["wavelength"].attrs["units"] = "nm"
    w = dict(wavelengths=wavelengths, wavelength_unit="nm")
    out = [
        ("bands last", scene, dict(band_axis=-1, **w)),
        ("bands first", bands_first, dict(band_axis=0, **w)),
        ("Fortran order", np.asfortranarray(scene), dict(band_axis=2, **w)),
        ("strided view", big[::2], dict(band_axis=-1, **w)),
        ("read-only", read_only, dict(band_axis=-1, **w)),
        ("unaligned", unaligned, dict(band_axis=0, **w)),
        ("big-endian", scene.astype(">u2"), dict(band_axis=-1, **w)),
        ("NaN pixels", padded, dict(band_axis=-1, **w)),
        ("xarray, band dimension", by_name, {}),
        ("xarray, wavelength dimension first", first, {}),
        ("path", str(header), {}),
    ]
    spectral = pytest.importorskip("spectral")
    from spectral.io import envi

    out.append(("Spectral Python image", envi.open(str(header), str(header.with_suffix(".raw"))), {}))
    del spectral
    return out


def test_every_form_gives_the_same_selection(scene, wavelengths, tmp_path):
    pytest.importorskip("xarray")
    expected = corvane.select_bands(scene, 4, levels_from=8, band_axis=-1, wavelengths=wavelengths,
                                    wavelength_unit="nm")
    for name, cube, keywords in forms(scene, wavelengths, tmp_path):
        s = corvane.select_bands(cube, 4, levels_from=8, **keywords)
        assert s.distances.tobytes() == expected.distances.tobytes(), name
        assert {k: v.tolist() for k, v in s.levels.items()} == {k: v.tolist() for k, v in expected.levels.items()}, name
        assert s.wavelengths.tolist() == wavelengths.tolist(), name
        assert s.wavelength_unit == "nm", name
        if name != "NaN pixels":
            assert s.fingerprint == expected.fingerprint, name
    # A table holds the same bands, without their neighbours: the same distances.
    table = corvane.select_bands(scene.reshape(-1, scene.shape[-1]), 4, levels_from=8, screen_noisy=False)
    plain = corvane.select_bands(scene, 4, levels_from=8, band_axis=-1, screen_noisy=False)
    assert table.distances.tobytes() == plain.distances.tobytes()


BAD_FORMS = [
    ("a 3-D array without band_axis", lambda s: np.moveaxis(s, -1, 0), {},
     ValueError, r"band_axis=0 for \(bands, rows, columns\).*band_axis=-1 for \(rows, columns, bands\)"),
    ("a DataArray with no band dimension", "xarray", {},
     ValueError, "do not say which counts its bands: pass band_axis= its name"),
    ("a DataArray and a band_axis it has not", "xarray", {"band_axis": "bands"},
     ValueError, "is not a dimension of the DataArray"),
    ("a path that is not there", lambda s: "/nonexistent/cube.hdr", {}, FileNotFoundError, "no such file"),
    ("a path and wavelengths", "path", {"wavelengths": np.arange(18)},
     ValueError, "brings its own wavelengths"),
    ("text in exclude", lambda s: s, {"band_axis": -1, "exclude": "1-3"}, TypeError, "band indices from 0"),
    ("an index past the bands", lambda s: s, {"band_axis": -1, "exclude": [18]}, ValueError, "index 18 is out"),
]


@pytest.mark.parametrize("name,make,keywords,error,message", BAD_FORMS, ids=[b[0] for b in BAD_FORMS])
def test_a_form_the_run_cannot_take_is_refused_clearly(scene, tmp_path, name, make, keywords, error, message):
    if make == "xarray":
        xr = pytest.importorskip("xarray")
        cube = xr.DataArray(scene, dims=("y", "x", "z"))
    elif make == "path":
        cube = str(write_envi(tmp_path / "c", scene))
    else:
        cube = make(scene)
    with pytest.raises(error, match=message):
        corvane.select_bands(cube, 3, **keywords)


def test_messages_name_the_parameters_the_caller_used(scene):
    with pytest.raises(ValueError) as only_n:
        corvane.select_bands(scene, 18, band_axis=-1)
    assert "n_bands (18) must be smaller" in str(only_n.value) and "levels_from" not in str(only_n.value)
    with pytest.raises(ValueError, match=r"levels_from \(18\) must be smaller"):
        corvane.select_bands(scene, 3, levels_from=18, band_axis=-1)
    with pytest.raises(ValueError, match="want 1 <= n_bands <= levels_from"):
        corvane.select_bands(scene, 5, levels_from=3, band_axis=-1)


def test_a_selection_pickles_and_a_run_folder_comes_back_whole(scene, wavelengths, tmp_path):
    s = corvane.select_bands(scene, 4, levels_from=7, band_axis=-1, wavelengths=wavelengths, wavelength_unit="nm")
    for back in (pickle.loads(pickle.dumps(s)), s.save(tmp_path / "run") or corvane.load_selection(tmp_path / "run")):
        assert back.bands.tolist() == s.bands.tolist()
        assert back.distances.tobytes() == s.distances.tobytes()
        assert back.linkage.tobytes() == s.linkage.tobytes()
        for level in s.levels:
            assert back.labels(level).tolist() == s.labels(level).tolist()
        assert back.at(2).bands.tolist() == s.at(2).bands.tolist()
        assert (back.excluded, back.folded) == (s.excluded, s.folded)
        for key in ("mean", "p5", "p95"):
            assert np.array_equal(back.spectrum[key], s.spectrum[key], equal_nan=True)
    # A selection read back is saved elsewhere as the same folder.
    corvane.load_selection(tmp_path / "run").save(tmp_path / "again")
    for name in ("selection.csv", "clusters.csv", "bands.csv", "spectrum.csv", "distances.npy", "linkage.npy"):
        assert (tmp_path / "again" / name).read_bytes() == (tmp_path / "run" / name).read_bytes(), name


def test_a_folder_whose_files_disagree_is_refused(scene, tmp_path):
    corvane.select_bands(scene, 3, levels_from=5, band_axis=-1).save(tmp_path / "a")
    corvane.select_bands(scene, 3, levels_from=5, band_axis=-1, method="kl").save(tmp_path / "b")
    (tmp_path / "a" / "distances.npy").write_bytes((tmp_path / "b" / "distances.npy").read_bytes())
    with pytest.raises(ValueError, match="not of one run"):
        corvane.load_selection(tmp_path / "a")


def test_bytes_that_are_not_utf8_are_quoted_escaped_in_the_message(scene, tmp_path):
    corvane.select_bands(scene, 3, levels_from=5, band_axis=-1, screen_noisy=False).save(tmp_path / "run")
    spectrum = tmp_path / "run" / "spectrum.csv"
    lines = spectrum.read_bytes().split(b"\n")
    cells = lines[1].split(b",")
    cells[2] = cells[2][:2] + b"\x80" + cells[2][2:]
    lines[1] = b",".join(cells)
    spectrum.write_bytes(b"\n".join(lines))
    with pytest.raises(ValueError, match=r"spectrum.csv: line 2: '\d\d\\x80[\d.]+' is not a number"):
        corvane.load_selection(tmp_path / "run")
    # A path that is not UTF-8 is named in the message too, not lost.
    odd = os.fsdecode(bytes(tmp_path) + b"/\xff-run")
    shutil.copytree(tmp_path / "run", odd)
    with pytest.raises(ValueError, match=r"\\xff-run/spectrum.csv: line 2"):
        corvane.load_selection(odd)


def test_a_cube_whose_path_is_not_utf8_is_read_by_text_bytes_or_path_object(scene, tmp_path):
    folder = bytes(tmp_path) + b"/sc\xe8ne"
    try:
        os.mkdir(folder)
    except OSError:
        pytest.skip("this file system takes only UTF-8 names")
    header = write_envi(os.fsdecode(folder + b"/cube"), scene)
    want = corvane.select_bands(scene, 3, levels_from=5, band_axis=-1)
    for given in (str(header), os.fsencode(header), header):
        s = corvane.select_bands(given, 3, levels_from=5)
        assert s.distances.tobytes() == want.distances.tobytes(), repr(given)
        assert s.fingerprint == want.fingerprint
        for run in (folder + b"/run", os.fsdecode(folder + b"/run")):
            s.save(run, overwrite=True)
            assert corvane.load_selection(run).bands.tolist() == s.bands.tolist()
    from corvane import report
    assert report.read_record(folder + b"/run")["levels"]["kfin"] == 3
    rows = corvane.evaluate(os.fsencode(header), [s], k=[3], draws=1).where(metric="reconstruction")
    assert rows[0]["bands"] == s.bands.tolist()


def test_a_selection_shows_itself_in_a_notebook(scene, wavelengths):
    cube = scene.copy()
    cube[..., 5] = 9  # constant: left out
    s = corvane.select_bands(cube, 3, band_axis=-1, wavelengths=wavelengths, wavelength_unit="nm")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        page = s._repr_html_()
    for b in s.bands:
        assert f"index {b} ({wavelengths[b]:g} nm)" in page
    assert "index 5 (450 nm)</td><td>constant" in page
    assert "<svg" in page


def test_the_stub_and_the_docstrings_describe_the_compiled_module():
    import ast
    import pathlib

    from corvane import _corvane

    stub = pathlib.Path(corvane.__file__).with_name("_corvane.pyi")
    tree = ast.parse(stub.read_text())
    declared = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    declared |= {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    public = {n for n in dir(_corvane) if not n.startswith("_")}
    assert declared - {"Progress"} == public
    for cls in (_corvane.Request, _corvane.Run):
        (node,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls.__name__]
        members = {m.name for m in node.body if isinstance(m, ast.FunctionDef)} | {
            m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
        assert members - {"__init__"} == {n for n in dir(cls) if not n.startswith("_")}, cls.__name__
    # Every function says what it does beyond its signature.
    for name in public - {"version"}:
        doc = getattr(_corvane, name).__doc__ or ""
        assert len(doc.splitlines()) > 1 or name in ("Request", "Run"), name
    for function in (corvane.select_bands, corvane.quantize, corvane.load_selection, corvane.evaluate,
                     corvane.Options, corvane.BandSelector, corvane.Selection):
        assert function.__doc__ and len(function.__doc__) > 200, function


def test_band_lists_and_request_fields_are_checked_without_expanding(scene):
    # Checked before the band count is known, nothing expanded: quick, whatever the bounds.
    corvane.Options(exclude=slice(10, None))
    corvane.Options(exclude=range(0, 10**12))
    s = corvane.select_bands(scene, 3, band_axis=-1, exclude=slice(10, None), screen_noisy=False)
    assert set(range(10, scene.shape[-1])) == set(s.excluded)
    with pytest.raises(ValueError, match="band index 999999999999 is out of range"):
        corvane.select_bands(scene, 3, band_axis=-1, exclude=range(0, 10**12))
    with pytest.raises(ValueError, match="band numbers go up to 65536 here"):
        corvane.exclude_from_text("1-900000000")
    request = corvane._corvane.Request()
    for field, value in (("on_identical", "stopp"), ("screen_noisy", "yes")):
        with pytest.raises(ValueError, match=f"{field} must be"):
            setattr(request, field, value)


def test_a_file_rewritten_between_fits_is_selected_again(tmp_path):
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:30, 0:30] / 5.0
    first = (1000 + 300 * np.stack([np.sin(x + b * y / 9) for b in range(12)], axis=-1)
             + rng.normal(0, 2, (30, 30, 12))).astype(np.uint16)
    write_envi(tmp_path / "cube", first)
    path = str(tmp_path / "cube.hdr")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        before = corvane.BandSelector(n_bands=3).fit(path).selected_bands_.tolist()
        write_envi(tmp_path / "cube", first[..., ::-1].copy())
        os.utime(tmp_path / "cube.raw", ns=(1, 1))  # another time even on a coarse clock
        after = corvane.BandSelector(n_bands=3).fit(path).selected_bands_.tolist()
        fresh = corvane.select_bands(path, 3).bands.tolist()
    assert after == fresh and after != before


def test_an_array_changed_while_it_is_read_is_refused_not_a_crash():
    # Clip scaling reads the array once more to count its samples; the caller
    # writes to it between the readings (here from the progress callback).
    cube = (np.arange(200 * 200 * 12, dtype=np.int32) % 1000).reshape(200, 200, 12)
    changed = []

    def progress(phase, done, total):
        if phase == "reading" and not changed and done >= total // 2:
            cube[...] = 2 ** 30
            changed.append(done)

    with pytest.raises(ValueError, match="changed while they were read"):
        corvane.select_bands(cube, 3, levels_from=5, band_axis=-1, scale=("clip", 2, 98), progress=progress,
                             workers=2)
    assert changed


def test_masked_samples_are_no_data_in_every_entry(scene):
    # np.asarray drops a mask: the samples under it were taken as data.
    mask = np.zeros(scene.shape, bool)
    mask[3, 4, 2] = mask[10, 0, 7] = mask[29, 39, :] = True
    as_nan = np.where(mask, np.nan, scene)
    want = corvane.select_bands(as_nan, 4, levels_from=8, band_axis=-1, screen_noisy=False)
    assert want.valid_pixels == scene.shape[0] * scene.shape[1] - 3
    da = pytest.importorskip("dask.array")
    for data in (scene, scene.astype(np.int64), scene.astype(">f4"), as_nan, "dask"):
        masked = np.ma.masked_array(data, mask=mask) if not isinstance(data, str) else \
            da.ma.masked_array(da.from_array(scene, chunks=(10, 20, 6)), mask=mask)
        s = corvane.select_bands(masked, 4, levels_from=8, band_axis=-1, screen_noisy=False)
        assert s.valid_pixels == want.valid_pixels, masked.dtype
        assert s.distances.tobytes() == want.distances.tobytes(), masked.dtype
        _, valid = corvane.quantize(masked, band_axis=-1)
        assert valid.tolist() == (~mask.any(axis=-1)).tolist(), masked.dtype
    table = np.ma.masked_array(scene.reshape(-1, 18), mask=mask.reshape(-1, 18))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitted = corvane.BandSelector(n_bands=4, screen_noisy=False).fit(table)
    assert fitted.selection_.valid_pixels == want.valid_pixels
    # evaluate: a masked sample is no data, a masked label is unlabelled.
    labels = 1 + (np.arange(scene.shape[0] * scene.shape[1]).reshape(scene.shape[:2]) % 3)
    hidden = labels == 3
    args = dict(k=[3], band_axis=-1, draws=1, baselines=("even",), classifiers=("forest",), splits=1)
    rows = corvane.evaluate(np.ma.masked_array(scene, mask=mask), labels=np.ma.masked_array(labels, mask=hidden),
                            **args)
    expected = corvane.evaluate(as_nan, labels=np.where(hidden, 0, labels), **args)
    assert len(rows) == 2
    assert [(r["method"], r["metric"], r.get("nrmse"), r.get("oa")) for r in rows] == \
        [(r["method"], r["metric"], r.get("nrmse"), r.get("oa")) for r in expected]


def test_64_bit_integers_that_float64_cannot_hold_are_refused(scene):
    # Read as float64, 2^60 + 1 and 2^60 + 2 are one value: every band looked constant.
    big = scene.astype(np.int64) + 2**60
    entries = [
        ("select_bands", lambda c: corvane.select_bands(c, 4, band_axis=-1, screen_noisy=False)),
        ("quantize", lambda c: corvane.quantize(c, band_axis=-1)),
        ("evaluate", lambda c: corvane.evaluate(c, [[1, 2]], band_axis=-1, draws=1)),
    ]
    for name, entry in entries:
        for cube in (big, big.astype(np.uint64), big.astype(">i8"), np.ma.masked_array(big, mask=big == big[0, 0, 0])):
            with pytest.raises(ValueError, match=r"holds 11529215046\d+, beyond 2\^53"):
                entry(cube)
    # A no-data value out there is no sample: the others are exact.
    for dtype in (np.int64, np.uint64):
        cube = scene.astype(dtype)
        cube[0, 0, :] = np.iinfo(dtype).min if dtype == np.int64 else np.iinfo(dtype).max
        s = corvane.select_bands(cube, 4, band_axis=-1, nodata=float(cube[0, 0, 0]), screen_noisy=False)
        assert s.valid_pixels == scene.shape[0] * scene.shape[1] - 1
        assert s.bands.tolist() == corvane.select_bands(np.where(cube == cube[0, 0, 0], np.nan, scene), 4,
                                                        band_axis=-1, screen_noisy=False).bands.tolist()


def test_options_as_users_hold_them_are_taken_or_refused_in_python_words(scene):
    plain = dict(band_axis=-1, screen_noisy=False)
    # A generator is used once: the check of Options used it up, and nothing was excluded.
    s = corvane.select_bands(scene, 4, exclude=(b for b in (1, 2)), **plain)
    assert sorted(s.excluded) == [1, 2]
    wavelengths = 400.0 + 10 * np.arange(18)
    by_wavelength = corvane.select_bands(scene, 4, wavelengths=wavelengths, exclude_wavelengths=iter([(405, 425)]),
                                         **plain)
    assert sorted(by_wavelength.excluded) == [1, 2]
    assert corvane.Options(exclude=iter([3])).exclude == (3,)
    # Counts past the compiled part's int: refused as any count past the bands, not as a binding error.
    for keywords in (dict(n_bands=2**31), dict(n_bands=2**40), dict(n_bands=3, levels_from=2**32 + 6)):
        with pytest.raises(ValueError, match=r"\(\d+\) must be smaller than the number of bands \(18\)"):
            corvane.select_bands(scene, **keywords, **plain)
    with pytest.raises(ValueError, match=r"n_bands \(1099511627776\) must be smaller"):
        s.at(2**40)
    # A thread count past any machine's runs on what there is; numpy's bool is a bool.
    assert corvane.select_bands(scene, 4, workers=2**40, **plain).distances.tobytes() == \
        corvane.select_bands(scene, 4, **plain).distances.tobytes()
    assert corvane.select_bands(scene, 4, band_axis=-1, screen_noisy=np.bool_(False)).bands.tolist() == \
        corvane.select_bands(scene, 4, **plain).bands.tolist()


def test_a_spectral_python_image_in_memory_is_its_file_or_refused(scene, tmp_path):
    # An ImageArray is read from its file: its changes in memory were ignored, and transform cut
    # it along its rows.
    pytest.importorskip("spectral")
    from spectral.io import envi

    header = write_envi(tmp_path / "scene", scene)
    image = envi.open(str(header), str(header.with_suffix(".raw"))).load()
    want = corvane.select_bands(str(header), 4, screen_noisy=False)
    assert corvane.select_bands(image, 4, screen_noisy=False).bands.tolist() == want.bands.tolist()
    fitted = corvane.BandSelector(n_bands=4, screen_noisy=False).fit(image)
    assert np.array_equal(fitted.transform(image), scene[..., want.bands])
    image[:5, :, 3] = np.nan
    for entry in (lambda: corvane.select_bands(image, 4), lambda: corvane.evaluate(image, [[1, 2]]),
                  lambda: corvane.BandSelector(n_bands=4).fit(image)):
        with pytest.raises(ValueError, match="no longer the file it was loaded from"):
            entry()
    edited = corvane.select_bands(np.asarray(image), 4, band_axis=-1, screen_noisy=False)
    assert edited.valid_pixels == scene.shape[0] * scene.shape[1] - 5 * scene.shape[1]


def test_samples_near_the_largest_double_give_no_noise_level_not_a_crash():
    # The noise mask overflows to infinities and NaN, which were sorted: the interpreter died.
    big = np.finfo(np.float64).max
    cube = np.where(np.random.default_rng(0).random((12, 10, 4)) < 0.5, big, 0.0)
    table = np.full((4, 4), big)
    table[0, 1] = 0.0
    for scale in ("band", ("clip", 2, 98)):
        s = corvane.select_bands(cube, 2, band_axis=-1, method="kl", scale=scale, screen_noisy=False, workers=3)
        assert np.isnan(s.snr).all(), s.snr
        with pytest.raises(ValueError, match="3 constant"):
            corvane.select_bands(table, 1, band_axis=0, method="kl", scale=scale, screen_noisy=False, workers=3)
