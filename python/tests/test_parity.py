"""The fronts held to each other: corvane-cube select, select_bands(...).save(), a C++ program of its
own on the run layer and corvane.distributed on three worker processes write the same run folder for
the same cube and options."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import corvane
from conftest import program, read_envi, scene_header, write_envi

SCENES = ["samson", "jasper_ridge", "salinas_a"]
# Byte for byte the same from every front; the record is compared field by field.
SAME = ["selection.csv", "clusters.csv", "bands.csv", "spectrum.csv", "distances.npy", "linkage.npy"]


@pytest.fixture(scope="module")
def cluster(request):
    """A client of three worker processes, or None where Dask distributed is not installed."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        return None
    return request.getfixturevalue("dask_client")


def parity_front():
    path = os.environ.get("CORVANE_PARITY_FRONT")
    if not path or not pathlib.Path(path).exists():
        pytest.skip("the C++ parity front (tests/run/parity_front.cpp) is not built")
    return path


# (name, the cube's variant, method, KINI, KFIN, command-line options, select_bands keywords)
CASES = [
    ("m1-defaults", "plain", 1, 12, 4, [], {}),
    ("m2-defaults", "plain", 2, 12, 4, [], {}),
    ("m1-global", "plain", 1, 10, 5, ["--scale", "global"], {"scale": "global"}),
    ("m2-clip", "plain", 2, 10, 5, ["--scale", "clip:2-98"], {"scale": ("clip", 2, 98)}),
    ("m1-exclude-bands", "plain", 1, 10, 5, ["--exclude", "1-10,60-70"], {"exclude": [range(10), range(59, 70)]}),
    ("m2-exclude-wavelengths", "plain", 2, 10, 5, ["--exclude", "wl:1.34-1.45um"],
     {"exclude_wavelengths": [(1.34, 1.45, "um")]}),
    ("m1-nodata", "nodata", 1, 10, 5, ["--nodata", "-7777"], {"nodata": -7777}),
    ("m2-nan", "nan", 2, 10, 5, [], {}),
    ("m1-keep-constant", "constant", 1, 10, 5, ["--keep-constant"], {"keep_constant": True}),
    ("m1-stop-nothing-to-fold", "plain", 1, 10, 5, ["--on-identical", "stop"], {"on_identical": "stop"}),
    ("m1-no-screen", "plain", 1, 10, 5, ["--no-screen-noisy"], {"screen_noisy": False}),
    ("m2-screen", "plain", 2, 10, 5, ["--screen-noisy=4"], {"screen_noisy": 4.0}),
]


def variant(tmp_path_factory, scene, kind):
    """A copy of the real scene with wavelengths in its header (400 nm on, 10 nm apart), and for
    some kinds pixels of no data, NaN pixels or a constant band."""
    folder = tmp_path_factory.getbasetemp() / "parity-cubes"
    folder.mkdir(exist_ok=True)
    header = folder / f"{scene}-{kind}.hdr"
    if header.exists():
        return header
    cube = read_envi(scene_header(scene)).copy()
    rng = np.random.default_rng(len(scene))
    spots = rng.random(cube.shape[:2]) < 0.02
    if kind == "nodata":
        if cube.dtype.kind == "u":
            cube = cube.astype(np.int32)  # room for a negative no-data value
        cube[spots, 3] = -7777
    elif kind == "nan":
        cube = cube.astype(np.float32)
        cube[spots, 5] = np.nan
    elif kind == "constant":
        cube[..., 7] = cube[0, 0, 7]
    write_envi(header, cube)
    bands = cube.shape[-1]
    with open(header, "a") as f:
        f.write("wavelength units = Nanometers\n")
        f.write("wavelength = {" + ", ".join(str(400 + 10 * b) for b in range(bands)) + "}\n")
    return header


def record_without_the_front(folder):
    record = json.loads((folder / "selection.json").read_text())
    for field in ("program", "command_line", "date"):
        record.pop(field)
    return record


@pytest.mark.parametrize("scene", SCENES)
@pytest.mark.parametrize("name,kind,method,kini,kfin,options,keywords", CASES, ids=[c[0] for c in CASES])
def test_every_front_writes_the_same_run_folder(tmp_path, tmp_path_factory, cluster, scene, name, kind, method,
                                                kini, kfin, options, keywords):
    header = variant(tmp_path_factory, scene, kind)
    cli, python, cpp = tmp_path / "cli", tmp_path / "python", tmp_path / "cpp"
    fronts = [python, cpp]
    args = [str(header), str(method), str(kini), str(kfin)]
    done = subprocess.run([str(program("corvane-cube")), "select", *args[:1], *args[1:], str(cli), *options,
                           "--quiet"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    corvane.select_bands(str(header), kfin, method=method, levels_from=kini, **keywords).save(python)
    done = subprocess.run([parity_front(), str(header), str(cpp), *args[1:], *options], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    if cluster is not None:
        from corvane import distributed as cd

        fronts.append(tmp_path / "cluster")
        cd.select_bands(str(header), kfin, cluster, method=method, levels_from=kini, **keywords).save(fronts[-1])
    for name_ in SAME:
        reference = (cli / name_).read_bytes()
        for front in fronts:
            assert (front / name_).read_bytes() == reference, f"{front.name}: {name_}"
    reference = record_without_the_front(cli)
    for front in fronts:
        assert record_without_the_front(front) == reference, front.name


def test_every_front_stops_at_the_same_pair(tmp_path, cluster):
    # A copy of a band: folded by default, and where the fronts are told to
    # stop instead, each stops at it in the same words and writes nothing.
    cube = read_envi(scene_header("samson")).copy()
    cube[..., 40] = cube[..., 12]
    header = write_envi(tmp_path / "copy", cube)
    options = ["--on-identical", "stop"]
    stops = [
        subprocess.run([str(program("corvane-cube")), "select", str(header), "1", "10", "5", str(tmp_path / "a"),
                        *options], capture_output=True, text=True),
        subprocess.run([parity_front(), str(header), str(tmp_path / "b"), "1", "10", "5", *options],
                       capture_output=True, text=True),
    ]
    with pytest.raises(ValueError) as python:
        corvane.select_bands(str(header), 5, levels_from=10, on_identical="stop", band_axis=-1)
    if cluster is not None:
        from corvane import distributed as cd

        with pytest.raises(ValueError) as spread:
            cd.select_bands(str(header), 5, cluster, levels_from=10, on_identical="stop")
        assert str(spread.value) == str(python.value)
    for stop in stops:
        assert stop.returncode == 1
        assert "band 13 and band 41 are as good as identical" in stop.stderr, stop.stderr
    assert ("index 12 (band 13) and index 40 (band 41) are as good as identical, which on_identical='stop' "
            "stops at") in str(python.value)
    assert not any((tmp_path / f).exists() for f in ("a", "b"))
