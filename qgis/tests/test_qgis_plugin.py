"""The QGIS plugin corvane_qgis in Debian's QGIS: qgis_process runs of both algorithms, the checks of
their parameters, and the progress bar and cancel button of a run inside a QGIS application.

Skipped, with the reason, where QGIS is not installed; CORVANE_REQUIRE_QGIS=1 (CI) makes that a
failure. The plugin comes from CORVANE_QGIS_PLUGINS (its parent folder), the corvane package from
PYTHONPATH.
"""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import corvane
from corvane import _corvane

HERE = pathlib.Path(__file__).resolve().parent
# Debian's /usr/bin/qgis_process passes --noversioncheck, which the 3.22 program refuses.
QGIS_PROCESS = os.environ.get("CORVANE_QGIS_PROCESS", "/usr/bin/qgis_process.bin")
PLUGINS = os.environ.get("CORVANE_QGIS_PLUGINS", str(HERE.parent))
WAVELENGTHS = np.round(np.linspace(420.0, 2390.0, 40), 1)


def absent(reason):
    if os.environ.get("CORVANE_REQUIRE_QGIS") == "1":
        pytest.fail(f"{reason}, and CORVANE_REQUIRE_QGIS=1 asks for the QGIS tests (make deps QGIS=1 installs QGIS)")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def qgis_env(tmp_path_factory):
    """The environment of a headless QGIS with a profile of its own and the plugin enabled."""
    if not os.access(QGIS_PROCESS, os.X_OK):
        absent(f"{QGIS_PROCESS} is not installed (Debian: qgis, python3-qgis, qgis-providers)")
    if not hasattr(_corvane, "write_subset"):
        absent("the corvane package was built without GDAL")
    home = tmp_path_factory.mktemp("qgis-home")
    (home / "run").mkdir(mode=0o700)
    env = dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(home / "run"), QT_QPA_PLATFORM="offscreen",
               QGIS_PLUGINPATH=PLUGINS, PYTHONDONTWRITEBYTECODE="1")
    enabled = subprocess.run([QGIS_PROCESS, "plugins", "enable", "corvane_qgis"], env=env, capture_output=True,
                             text=True, timeout=300)
    assert enabled.returncode == 0, enabled.stdout + enabled.stderr
    listed = subprocess.run([QGIS_PROCESS, "list"], env=env, capture_output=True, text=True, timeout=300)
    assert "corvane:selectbands" in listed.stdout and "corvane:subset" in listed.stdout, listed.stdout[-2000:]
    return env


def qgis_process(env, cwd, algorithm, **parameters):
    """(exit status, what it printed, its JSON results or None)."""
    args = [QGIS_PROCESS, "--json", "run", f"corvane:{algorithm}", "--"]
    args += [f"{k}={v}" for k, v in parameters.items()]
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)
    try:
        parsed = json.loads(done.stdout)
    except ValueError:
        parsed = None
    return done.returncode, done.stdout + done.stderr, parsed


def structured_cube(folder, seed=11):
    """40 bands of 60 x 50, smooth mixtures of smooth patterns with a little noise: an ENVI cube
    with wavelengths in nanometres."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:60, 0:50] / 10.0
    patterns = np.stack([np.sin(x * a + y * b + c) for a, b, c in rng.uniform(0.2, 1.5, (5, 3))])
    spectra = np.abs(np.cumsum(rng.normal(0, 1, (5, 40)), axis=1)) + 1
    cube = np.einsum("pb,pyx->byx", spectra, patterns + 1.5) * 300 + rng.normal(0, 3, (40, 60, 50))
    cube.astype("<i2").tofile(folder / "cube.bsq")
    (folder / "cube.hdr").write_text(
        "ENVI\nsamples = 50\nlines = 60\nbands = 40\nheader offset = 0\nfile type = ENVI Standard\n"
        "data type = 2\ninterleave = bsq\nbyte order = 0\nwavelength units = Nanometers\n"
        "wavelength = {" + ", ".join(repr(float(w)) for w in WAVELENGTHS) + "}\n"
    )
    return folder / "cube.bsq"


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    return structured_cube(tmp_path_factory.mktemp("cube"))


def scene(name, synthetic):
    if name == "synthetic":
        return synthetic
    base = pathlib.Path(os.environ.get("CORVANE_DATA_DIR", HERE.parents[1].parent / "shared"))
    header = base / "data" / name / f"{name}.hdr"
    if not header.exists():
        pytest.skip(f"the scene {name} is not in the data folder")
    return header


@pytest.mark.parametrize("name, extension", [("synthetic", ".dat"), ("salinas_a", ".tif")])
def test_selectbands_and_subset_write_the_chosen_bands(qgis_env, cube, tmp_path, name, extension):
    path = scene(name, cube)
    status, printed, out = qgis_process(qgis_env, tmp_path, "selectbands", INPUT=path, METHOD=0, N_BANDS=8,
                                        OUTPUT=f"sub{extension}", OUTPUT_FOLDER="run")
    assert status == 0, printed
    expected = corvane.select_bands(str(path), 8).bands
    numbers = [int(b) + 1 for b in expected]
    assert out["results"]["BANDS"] == ",".join(map(str, numbers))
    assert any(line.startswith("Chosen bands (numbered from 1, as QGIS numbers them): " + str(numbers[0]))
               for line in out["log"]["info"]), out["log"]
    assert list(corvane.load_selection(tmp_path / "run").bands) == list(expected)

    source, source_info = _corvane.read_cube(str(path))
    subset, info = _corvane.read_cube(str(tmp_path / f"sub{extension}"))
    assert subset.dtype == source.dtype
    np.testing.assert_array_equal(subset, source[expected])
    assert [b["wavelength"] for b in info["bands"]] == [source_info["bands"][b]["wavelength"] for b in expected]
    # Named by their source band where the source names none: "band 14", "band 12 (975.6 nm)".
    assert [b["name"].split(" (")[0] for b in info["bands"]] == [f"band {n}" for n in numbers], info["bands"]
    if name == "synthetic":
        assert [b["wavelength"] for b in info["bands"]] == pytest.approx(WAVELENGTHS[expected].tolist())

    # The run folder, handed to corvane:subset, gives the same raster.
    status, printed, again = qgis_process(qgis_env, tmp_path, "subset", INPUT=path, RUN_FOLDER="run",
                                          OUTPUT="again.tif")
    assert status == 0, printed
    assert again["results"]["BANDS"] == out["results"]["BANDS"]
    np.testing.assert_array_equal(_corvane.read_cube(str(tmp_path / "again.tif"))[0], subset)


def test_bad_parameters_fail_with_a_message_in_the_log(qgis_env, cube, tmp_path):
    (tmp_path / "not_a_raster.tif").write_text("not a raster\n")
    other = tmp_path / "other"
    other.mkdir()
    corvane.select_bands(str(structured_cube(other, seed=12)), 3).save(tmp_path / "other_run")
    cases = [
        ("selectbands", dict(INPUT=tmp_path / "missing.tif"), "Could not load source layer for INPUT"),
        ("selectbands", dict(INPUT=tmp_path / "not_a_raster.tif"), "not_a_raster.tif: GDAL cannot open it"),
        ("selectbands", dict(N_BANDS=0), "Incorrect parameter value for N_BANDS"),
        ("selectbands", dict(N_BANDS=40), "N_BANDS 40 is out of range: the cube has 40 bands"),
        ("selectbands", dict(N_BANDS=8, LEVELS_FROM=5), "LEVELS_FROM 5 is out of range"),
        ("selectbands", dict(EXCLUDE="1-x"), "EXCLUDE 1-x: '1-x' is not a band number or a range"),
        ("selectbands", dict(EXCLUDE="2,41"), "EXCLUDE 41: the cube has 40 bands"),
        # Past the checks: the run itself refuses.
        ("selectbands", dict(EXCLUDE="1-36"), "N_BANDS (8) must be smaller than the number of kept bands (4)"),
        ("subset", dict(), "give a run folder (RUN_FOLDER) or a list of bands (BANDS)"),
        ("subset", dict(BANDS="2,41"), "BANDS 41: the cube has 40 bands"),
        ("subset", dict(RUN_FOLDER=tmp_path / "other_run"), "(FORCE subsets it anyway)"),
    ]
    for algorithm, given, words in cases:
        parameters = dict(INPUT=cube, N_BANDS=8, OUTPUT="out.tif", OUTPUT_FOLDER="run")
        if algorithm == "subset":
            del parameters["N_BANDS"], parameters["OUTPUT_FOLDER"]
        parameters.update(given)
        status, printed, _ = qgis_process(qgis_env, tmp_path, algorithm, **parameters)
        assert status != 0 and words in printed, (given, printed)
        assert "Traceback" not in printed, (given, printed)
        assert not (tmp_path / "out.tif").exists() and not (tmp_path / "run").exists(), given

    # FORCE writes the subset all the same, and says so.
    status, printed, out = qgis_process(qgis_env, tmp_path, "subset", INPUT=cube, RUN_FOLDER=tmp_path / "other_run",
                                        FORCE="true", OUTPUT="forced.tif")
    assert status == 0, printed
    assert any("going on, as FORCE asks" in w for w in out["log"].get("warning", [])), out["log"]


def in_qgis(env, algorithm, parameters, cancel_at=0):
    done = subprocess.run([sys.executable, str(HERE / "run_in_qgis.py"), algorithm, json.dumps(parameters),
                           str(cancel_at)], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_progress_shows_and_the_cancel_button_cancels(qgis_env, cube, tmp_path):
    try:
        import qgis.core  # noqa: F401
    except ImportError:
        absent("QGIS's Python bindings are not installed (Debian: python3-qgis)")
    parameters = dict(INPUT=str(cube), METHOD=0, N_BANDS=6, OUTPUT=str(tmp_path / "sub.tif"),
                      OUTPUT_FOLDER=str(tmp_path / "run"), REPORT=str(tmp_path / "report.html"))
    seen = in_qgis(qgis_env, "selectbands", parameters)
    assert seen["succeeded"], seen
    progress = seen["progress"]
    assert progress == sorted(progress) and progress[0] < 25 and progress[-1] == 100, progress
    assert {"Corvane: reading", "Corvane: measuring"} <= set(seen["texts"]), seen["texts"]
    assert set(seen["threads"]) == {"worker"}, seen["threads"]
    assert (tmp_path / "report.html").stat().st_size > 0 and seen["results"]["REPORT"].endswith("report.html")

    # Pressed while the bands are read: the run stops, says so, and leaves nothing behind.
    for name in ("sub.tif", "report.html"):
        (tmp_path / name).unlink()
    parameters.update(OUTPUT=str(tmp_path / "cancelled.tif"), OUTPUT_FOLDER=str(tmp_path / "cancelled"))
    seen = in_qgis(qgis_env, "selectbands", parameters, cancel_at=1)
    assert not seen["succeeded"], seen
    assert any("Cancelled" in e for e in seen["errors"]), seen["errors"]
    assert seen["texts"] == ["Corvane: reading"] and len(seen["progress"]) == 1, seen
    assert not (tmp_path / "cancelled.tif").exists() and not (tmp_path / "cancelled").exists()
    assert not any("Traceback" in e for e in seen["errors"]), seen["errors"]
