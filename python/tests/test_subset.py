"""write_subset against corvane-cube subset, its refusals, and the command line's band lists read
as the command line reads them."""

import numpy as np
import pytest

import corvane
from corvane import _corvane
from conftest import program, run, write_envi

pytestmark = pytest.mark.skipif(not hasattr(_corvane, "write_subset"), reason="corvane built without GDAL")

WAVELENGTHS = np.round(np.linspace(400, 2400, 18), 1)


def cube_file(tmp_path, cube, name="cube"):
    """`cube` (lines, samples, bands) as an ENVI cube with wavelengths in nanometres."""
    header = write_envi(tmp_path / f"{name}.hdr", cube)
    with open(header, "a") as f:
        f.write("wavelength units = Nanometers\n")
        f.write("wavelength = {" + ", ".join(repr(float(w)) for w in WAVELENGTHS) + "}\n")
    return header


def read(path):
    samples, info = _corvane.read_cube(str(path))
    return samples, [(b["name"], b["wavelength"]) for b in info["bands"]]


@pytest.mark.parametrize("form", ["selection", "run folder", "indices"])
@pytest.mark.parametrize("extension", [".tif", ".img"])
def test_every_form_writes_what_corvane_cube_subset_writes(tmp_path, scene, form, extension):
    header = cube_file(tmp_path, scene)
    selection = corvane.select_bands(header, 5, levels_from=7, screen_noisy=False)
    selection.save(tmp_path / "run")
    chosen = {"selection": selection, "run folder": tmp_path / "run", "indices": list(selection.bands)}[form]
    written = corvane.write_subset(header, chosen, tmp_path / f"mine{extension}")
    assert written == list(selection.bands)
    run([program("corvane-cube"), "subset", header, tmp_path / "run", tmp_path / f"theirs{extension}"])

    mine, mine_bands = read(tmp_path / f"mine{extension}")
    theirs, their_bands = read(tmp_path / f"theirs{extension}")
    assert mine.dtype == scene.dtype
    np.testing.assert_array_equal(mine, theirs)
    np.testing.assert_array_equal(mine, np.moveaxis(scene, -1, 0)[selection.bands])
    assert mine_bands == their_bands
    assert [w for _, w in mine_bands] == pytest.approx(WAVELENGTHS[selection.bands].tolist())

    # Another level of the same run, from a Selection or its folder alike.
    level = {"selection": selection, "run folder": tmp_path / "run"}.get(form)
    if level is not None:
        again = corvane.write_subset(header, level, tmp_path / f"level7{extension}", level=7)
        assert again == list(selection.levels[7])
        np.testing.assert_array_equal(read(tmp_path / f"level7{extension}")[0],
                                      np.moveaxis(scene, -1, 0)[selection.levels[7]])


def test_refusals_name_the_python_side(tmp_path, scene):
    header = cube_file(tmp_path, scene)
    selection = corvane.select_bands(header, 4, screen_noisy=False)
    selection.save(tmp_path / "run")
    fewer = corvane.select_bands(scene[..., :12], 4, band_axis=-1, screen_noisy=False)
    other = cube_file(tmp_path, scene[::-1].copy(), "other")
    cases = [
        (dict(bands=fewer), ValueError, "made on 12 bands"),
        (dict(bands=[0, 18]), ValueError, "band index 18 is out of range for a cube of 18 bands"),
        (dict(bands=[]), ValueError, "lists no band"),
        (dict(bands=[0, 1], level=3), ValueError, "level goes with a Selection or a run folder"),
        (dict(bands=selection, level=9), ValueError, "level 9 was not reached"),
        (dict(bands=tmp_path / "run", level=9), ValueError, "no level 9"),
        (dict(bands=tmp_path / "run", cube=other), ValueError, "force=True subsets it anyway"),
        (dict(bands=tmp_path / "nowhere"), FileNotFoundError, "no such run folder"),
        (dict(bands=[0], format="NoSuchDriver"), ValueError, "format NoSuchDriver: GDAL has no such driver"),
        (dict(bands=[0], creation_options=["COMPRESS"]), ValueError, "want NAME=VALUE"),
        (dict(bands=[0], cube=np.zeros((2, 2, 2))), TypeError, "give its path"),
    ]
    for i, (given, error, words) in enumerate(cases):
        given = {"cube": header, "out": tmp_path / f"out{i}.tif", **given}
        with pytest.raises(error, match=words):
            corvane.write_subset(**given)
        assert not (tmp_path / f"out{i}.tif").exists(), given

    # An existing output stays unless overwrite; a cube other than the run's only with force, and a warning.
    corvane.write_subset(header, [0], tmp_path / "out.tif")
    with pytest.raises(FileExistsError, match="overwrite=True"):
        corvane.write_subset(header, [1, 2], tmp_path / "out.tif")
    assert read(tmp_path / "out.tif")[0].shape[0] == 1
    assert corvane.write_subset(header, [1, 2], tmp_path / "out.tif", overwrite=True) == [1, 2]
    with pytest.warns(UserWarning, match="is not the cube that .* going on, as force=True asks"):
        corvane.write_subset(other, tmp_path / "run", tmp_path / "forced.tif", force=True)
    np.testing.assert_array_equal(read(tmp_path / "forced.tif")[0],
                                  np.moveaxis(scene[::-1], -1, 0)[selection.bands])


def test_band_text_is_read_as_the_command_line_reads_it(tmp_path, scene):
    header = cube_file(tmp_path, scene)
    # WAVELENGTHS are 400, 517.6, 635.3, 752.9, ...: wl:500-640nm leaves out bands 2 and 3 (indices 1, 2).
    for text, expected in [
        ("1-3,10", {"exclude": [0, 1, 2, 9], "exclude_wavelengths": None}),
        ("wl:500-640nm", {"exclude": None, "exclude_wavelengths": [(500.0, 640.0, "nm")]}),
        ("5; wl:0.5-0.64um ;", {"exclude": [4], "exclude_wavelengths": [(0.5, 0.64, "um")]}),
        ("wl:500-640", {"exclude": None, "exclude_wavelengths": [(500.0, 640.0)]}),
    ]:
        got = corvane.exclude_from_text(text, bands=18)
        assert got == expected, text
        # The selection is the one corvane-cube makes from the same text.
        selection = corvane.select_bands(header, 4, screen_noisy=False, **got)
        flags = [a for part in text.split(";") if part.strip() for a in ("--exclude", part.strip())]
        folder = tmp_path / f"cli{len(list(tmp_path.iterdir()))}"
        run([program("corvane-cube"), "select", header, "1", "4", "4", folder, "--quiet", "--no-screen-noisy", *flags])
        assert list(selection.bands) == list(corvane.load_selection(folder).bands), text

    assert corvane.bands_from_text("3,12,4-6") == [2, 11, 3, 4, 5]
    for call, words in [
        (lambda: corvane.exclude_from_text("0"), "exclude 0: '0' names band 0 or less: bands count from 1"),
        (lambda: corvane.exclude_from_text("4-2"), "reversed"),
        (lambda: corvane.exclude_from_text("1,x", name="EXCLUDE"), "EXCLUDE 1,x: 'x' is not a band number"),
        (lambda: corvane.exclude_from_text("wl:5-3nm"), "reversed"),
        (lambda: corvane.exclude_from_text("2,19", bands=18), r"exclude 19: the cube has 18 bands \(numbers 1 to 18\)"),
        (lambda: corvane.exclude_from_text(" "), "lists nothing"),
        (lambda: corvane.exclude_from_text(range(3)), "must be text"),
        (lambda: corvane.bands_from_text("wl:400-500"), "band numbers only"),
        (lambda: corvane.bands_from_text("7-30", bands=18), "bands 7-30: the cube has 18 bands"),
    ]:
        with pytest.raises((ValueError, TypeError), match=words):
            call()
