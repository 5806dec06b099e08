"""Property tests: select_bands, quantize and BandSelector on arrays of any type, shape, layout,
byte order and pattern of NaN and infinity; load_selection on run folders mutated any way.

Every call returns or raises ValueError, TypeError or MemoryError (load_selection: ValueError or
OSError); a strided view gives what its contiguous copy gives. The runs are short here; set
CORVANE_HYPOTHESIS=campaign for a long one (20,000 examples each, fresh ones every run).
"""

import json
import os
import pathlib
import shutil
import tempfile
import warnings

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis", reason="python3-hypothesis is not installed")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

import corvane  # noqa: E402

# The same examples every time in make check, a few seconds in all; fresh and many in a campaign.
settings.register_profile(
    "check", max_examples=40, deadline=None, derandomize=True, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "campaign", max_examples=20000, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.load_profile(os.environ.get("CORVANE_HYPOTHESIS", "check"))

TAKEN = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64, np.float32, np.float64]
REFUSED = [np.bool_, np.float16, np.complex64, np.complex128, np.dtype("U2"), np.dtype("M8[s]"), np.dtype("S3")]
ALLOWED = (ValueError, TypeError, MemoryError)


@st.composite
def dtypes(draw):
    """A sample type, taken or not, in either byte order."""
    dtype = np.dtype(draw(st.sampled_from(TAKEN + REFUSED) if draw(st.booleans()) else st.sampled_from(TAKEN)))
    if dtype.itemsize > 1 and dtype.kind in "uifc" and draw(st.booleans()):
        dtype = dtype.newbyteorder()
    return dtype


def values(dtype):
    """Samples of any value the type holds: NaN, infinities and extremes included."""
    if dtype.kind == "f":
        return st.floats(width=8 * dtype.itemsize, allow_nan=True, allow_infinity=True)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return st.integers(int(info.min), int(info.max))
    return None  # the type's own strategy


@st.composite
def arrays(draw, min_side=0, max_side=5, dims=(1, 2, 3, 4), dtype=None):
    dtype = dtype if dtype is not None else draw(dtypes())
    ndim = draw(st.sampled_from(dims))
    shape = tuple(draw(st.integers(min_side, max_side)) for _ in range(ndim))
    return draw(hnp.arrays(dtype, shape, elements=values(dtype)))


@st.composite
def layouts(draw, array):
    """A view of the same samples laid out otherwise: reversed, strided, transposed, broadcast."""
    kind = draw(st.sampled_from(["as is", "reversed", "every other", "transposed", "fortran", "broadcast"]))
    if kind == "reversed" and array.ndim:
        return array[(slice(None, None, -1),) * array.ndim]
    if kind == "every other" and array.ndim:
        axis = draw(st.integers(0, array.ndim - 1))
        big = np.repeat(array, 2, axis=axis)
        index = [slice(None)] * array.ndim
        index[axis] = slice(None, None, 2)
        return big[tuple(index)]
    if kind == "transposed" and array.ndim > 1:
        return np.ascontiguousarray(array.T).T
    if kind == "fortran":
        return np.asfortranarray(array)
    if kind == "broadcast" and array.ndim and array.shape[0] == 1:
        # Zero strides: every row is the same row in memory.
        return np.broadcast_to(array, (3,) + array.shape[1:])
    return array


def run(call):
    """The call's result, or None where it refused with one of the allowed errors."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            return call()
        except ALLOWED:
            return None


def check_selection(s, bands, n_bands):
    assert set(s.bands.tolist()) <= set(range(bands))
    assert s.bands.tolist() == sorted(set(s.bands.tolist()))
    assert len(s.bands) <= n_bands or s.stopped_early
    assert s.distances.shape == (len(s.clustered), len(s.clustered))


@given(st.data())
def test_select_bands_and_quantize_return_or_refuse_clearly(data):
    array = data.draw(arrays())
    cube = data.draw(layouts(array))
    axis = data.draw(st.integers(-5, 4))
    n_bands = data.draw(st.integers(-1, 6))
    nodata = data.draw(st.sampled_from([None, np.nan, 0, -1.5, 1e300]))
    options = data.draw(
        st.fixed_dictionaries({
            "method": st.sampled_from(["mi", "kl"]),
            "scale": st.sampled_from(["band", "global", ("clip", 2, 98)]),
            "screen_noisy": st.sampled_from(["auto", False, True]),
            "keep_constant": st.booleans(),
            "workers": st.sampled_from([1, 3]),
        })
    )
    s = run(lambda: corvane.select_bands(cube, n_bands, band_axis=axis, nodata=nodata, **options))
    if s is not None:
        check_selection(s, cube.shape[axis], n_bands)
    q = run(lambda: corvane.quantize(cube, band_axis=axis, scale=options["scale"], nodata=nodata, workers=options["workers"]))
    if q is not None:
        bands, valid = q
        assert bands.shape == cube.shape and bands.dtype == np.uint8
        assert valid.shape == tuple(d for i, d in enumerate(cube.shape) if i != axis % cube.ndim)


@st.composite
def good_cubes(draw):
    """Cubes a selection can be made on: a few bands over a few pixels, some NaN or infinite."""
    dtype = np.dtype(draw(st.sampled_from([np.uint8, np.int16, np.uint16, np.int64, np.float32, np.float64])))
    if dtype.itemsize > 1 and draw(st.booleans()):
        dtype = dtype.newbyteorder()
    rows, columns, bands = draw(st.integers(2, 6)), draw(st.integers(2, 6)), draw(st.integers(3, 7))
    elements = st.integers(0, 200) if dtype.kind != "f" else st.one_of(
        st.floats(-1e3, 1e3, width=32), st.sampled_from([np.nan, np.inf, -np.inf])
    )
    return draw(hnp.arrays(dtype, (rows, columns, bands), elements=elements))


@given(st.data())
def test_a_strided_view_gives_the_bands_of_its_contiguous_copy(data):
    cube = data.draw(good_cubes())
    axis = data.draw(st.sampled_from([0, 1, 2, -1]))
    cube = np.moveaxis(cube, -1, axis)
    view = data.draw(layouts(cube))
    copy = np.ascontiguousarray(view).astype(view.dtype.newbyteorder("="))
    n_bands = data.draw(st.integers(1, 3))

    def outcome(c):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                s = corvane.select_bands(c, n_bands, band_axis=axis, nodata=np.nan, workers=2)
            return {k: v.tolist() for k, v in s.levels.items()}, s.distances.tobytes(), s.fingerprint
        except ALLOWED as e:
            return type(e), str(e)

    assert outcome(view) == outcome(copy)
    q_view = run(lambda: corvane.quantize(view, band_axis=axis, nodata=np.nan))
    q_copy = run(lambda: corvane.quantize(copy, band_axis=axis, nodata=np.nan))
    assert (q_view is None) == (q_copy is None)
    if q_view is not None:
        assert np.array_equal(q_view[0], q_copy[0]) and np.array_equal(q_view[1], q_copy[1])


@given(st.data())
def test_band_selector_fits_or_refuses_clearly(data):
    array = data.draw(arrays(dims=(1, 2, 3)))
    X = data.draw(layouts(array))
    k = data.draw(st.integers(0, 5))
    axis = data.draw(st.integers(-3, 2))
    selector = corvane.BandSelector(n_bands=k, band_axis=axis, workers=1)
    fitted = run(lambda: selector.fit(X))
    if fitted is not None:
        bands = X.shape[-1] if X.ndim == 2 else X.shape[axis]
        assert set(fitted.selected_bands_.tolist()) <= set(range(bands))
        out = run(lambda: fitted.transform(X))
        assert out is None or out.shape[-1 if X.ndim == 2 else axis] == len(fitted.selected_bands_)


EDGES = [(0, 0, 0), (0, 4, 3), (4, 0, 3), (4, 4, 0), (1, 1, 3), (4, 4, 1), (1, 1, 1), (0, 3), (3, 0), (1, 3), (5, 1)]


@pytest.mark.parametrize("shape", EDGES, ids=[str(s) for s in EDGES])
def test_empty_one_pixel_and_one_band_arrays_are_refused_clearly(shape):
    cube = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    calls = {
        "select_bands": lambda: corvane.select_bands(cube, 1),
        "quantize": lambda: corvane.quantize(cube),
        "BandSelector": lambda: corvane.BandSelector(n_bands=1).fit(cube),
    }
    for name, call in calls.items():
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                call()
        except ALLOWED:
            pass
        except Exception as e:  # noqa: BLE001 - any other kind is the fault
            pytest.fail(f"{name} on {shape}: {type(e).__name__}: {e}")


# ---------------------------------------------------------------------------
# load_selection on mutated run folders


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A run folder of select_bands, with a folded band and wavelengths, and its selection."""
    rng = np.random.default_rng(11)
    patterns = rng.random((3, 12, 10))
    cube = np.einsum("bp,pyx->yxb", rng.random((9, 3)), patterns) * 1000 + rng.normal(0, 5, (12, 10, 9))
    cube = np.clip(cube, 0, None).astype(np.uint16)
    cube[..., 4] = cube[..., 2]  # a copy, folded
    folder = tmp_path_factory.mktemp("run") / "run"
    s = corvane.select_bands(cube, 2, levels_from=5, scale="global", wavelengths=np.arange(9) * 10.0 + 400, band_axis=-1)
    s.save(folder)
    return folder, s


def json_values():
    return st.recursive(
        st.one_of(
            st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(allow_nan=True),
            st.text(max_size=8), st.sampled_from(["NaN", "Infinity", "-Infinity", "kept", "folded into band 1"]),
        ),
        lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=6), children, max_size=3),
        max_leaves=6,
    )


def mutate_json(data, record):
    """One change somewhere in the record: a field gone, or given another value."""
    path, node = [], record
    while isinstance(node, (dict, list)) and node and data.draw(st.booleans()):
        key = data.draw(st.sampled_from(sorted(node) if isinstance(node, dict) else range(len(node))))
        path.append(key)
        node = node[key]
    if not path:
        return data.draw(json_values())
    parent = record
    for key in path[:-1]:
        parent = parent[key]
    if data.draw(st.booleans()):
        del parent[path[-1]]
    else:
        parent[path[-1]] = data.draw(json_values())
    return record


@given(st.data())
def test_load_selection_reads_a_mutated_run_folder_or_refuses_clearly(saved, data):
    with tempfile.TemporaryDirectory() as temp:
        folder = pathlib.Path(temp) / "run"
        shutil.copytree(saved[0], folder)
        files = sorted(p.name for p in folder.iterdir())
        for _ in range(data.draw(st.integers(1, 3))):
            kind = data.draw(st.sampled_from(["json", "json", "json", "bytes", "truncate", "remove", "folder", "csv"]))
            name = data.draw(st.sampled_from(files))
            path = folder / name
            if kind == "json":
                path = folder / "selection.json"
                if path.is_file():
                    try:
                        record = json.loads(path.read_text())
                    except ValueError:
                        record = {}
                    path.write_text(json.dumps(mutate_json(data, record)))
            elif kind == "bytes" and path.is_file():
                raw = bytearray(path.read_bytes())
                if raw:
                    at = data.draw(st.integers(0, len(raw) - 1))
                    raw[at] = data.draw(st.integers(0, 255))
                path.write_bytes(bytes(raw))
            elif kind == "truncate" and path.is_file():
                raw = path.read_bytes()
                path.write_bytes(raw[: data.draw(st.integers(0, len(raw)))])
            elif kind == "remove" and path.is_file():
                path.unlink()
            elif kind == "folder" and path.is_file():
                path.unlink()
                path.mkdir()
            elif kind == "csv" and (folder / "spectrum.csv").is_file():
                # Byte for byte, whatever an earlier change made of it.
                lines = (folder / "spectrum.csv").read_bytes().decode("latin-1").splitlines() or [""]
                row = data.draw(st.integers(0, len(lines) - 1))
                cells = lines[row].split(",")
                cells[data.draw(st.integers(0, len(cells) - 1))] = data.draw(st.text(max_size=5))
                lines[row] = ",".join(cells)
                (folder / "spectrum.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
        try:
            s = corvane.load_selection(folder)
        except (ValueError, OSError) as e:
            message = str(e)
            assert message and len(message) < 1000, message
            return
        assert set(s.bands.tolist()) <= set(range(s.n_input))
        for level in s.levels:
            assert len(s.labels(level)) == s.n_input


def test_load_selection_keeps_its_results_on_a_good_folder(saved):
    folder, s = saved
    back = corvane.load_selection(folder)
    assert back.folded == s.folded == {4: 2} and back.excluded == s.excluded
    assert back.levels.keys() == s.levels.keys()
    for level in s.levels:
        assert back.representatives(level).tolist() == s.representatives(level).tolist()
        assert back.labels(level).tolist() == s.labels(level).tolist()
    assert back.distances.tobytes() == s.distances.tobytes() and back.linkage.tobytes() == s.linkage.tobytes()
    assert back.clustered.tolist() == s.clustered.tolist() and back.kept.tolist() == s.kept.tolist()
    assert np.array_equal(back.snr, s.snr, equal_nan=True) and back.distinct_levels.tolist() == s.distinct_levels.tolist()
    assert back.wavelengths.tolist() == s.wavelengths.tolist()
    for key in ("mean", "p5", "p95"):
        assert np.array_equal(back.spectrum[key], s.spectrum[key], equal_nan=True)
