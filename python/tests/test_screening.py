"""The signal-to-noise figures of the bands, and the screen that leaves noisy bands out."""

import json
import subprocess

import numpy as np
import pytest

import corvane
from conftest import program, write_envi


def smooth_scene(noise, bands=10, size=64, seed=3):
    """Bands of smooth structure (deviation about 100) plus white noise of the given deviations."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size] / size
    cube = np.empty((size, size, bands))
    for b in range(bands):
        signal = 1000 + 140 * np.sin(2 * np.pi * (x * (1 + b % 3) + y * (b % 2))) * np.cos(3 * y + b)
        cube[..., b] = signal + rng.normal(0, noise[b], (size, size))
    return cube


def test_the_estimate_recovers_the_noise_of_generated_bands():
    noise = [2, 5, 10, 20, 40, 80, 3, 6, 12, 24]
    cube = smooth_scene(noise)
    s = corvane.select_bands(cube, 3, band_axis=-1)
    expected = cube.reshape(-1, 10).std(axis=0) / np.asarray(noise, dtype=float)
    # Within 15 %: the smooth signal adds a little to each difference of neighbours.
    np.testing.assert_allclose(s.snr, expected, rtol=0.15)
    assert np.all(s.distinct_levels >= 200)


def test_noisy_and_coarse_bands_are_screened_and_clean_ones_never():
    noise = [2] * 10
    cube = smooth_scene(noise)
    rng = np.random.default_rng(9)
    cube[..., 2] = rng.normal(1000, 100, cube.shape[:2])  # nothing but noise
    cube[..., 7] = np.round(cube[..., 7] / 150) * 150  # three or so levels
    s = corvane.select_bands(cube, 3, levels_from=5, screen_noisy=True, band_axis=-1)
    assert s.excluded.keys() == {2, 7}
    assert s.excluded[2].startswith("low signal (SNR ") and s.excluded[7].endswith("levels)")
    assert s.snr[2] < 2 and s.distinct_levels[7] < 16
    assert 2 not in s.clustered and 7 not in s.clustered and (s.labels()[[2, 7]] == -1).all()
    assert any("index 2 carries too little signal" in n for n in s.notes), s.notes
    # Without the screen they are kept; with a stricter ratio the noise band still goes, no clean one.
    assert corvane.select_bands(cube, 3, levels_from=5, screen_noisy=False, band_axis=-1).excluded == {}
    strict = corvane.select_bands(cube, 3, screen_noisy=20.0, band_axis=-1)
    assert set(strict.excluded) == {2, 7}


def test_the_screen_changes_nothing_where_every_band_passes():
    cube = smooth_scene([2] * 10)
    plain = corvane.select_bands(cube, 3, levels_from=6, band_axis=-1)
    screened = corvane.select_bands(cube, 3, levels_from=6, screen_noisy=True, band_axis=-1)
    assert screened.excluded == {}
    assert screened.distances.tobytes() == plain.distances.tobytes()
    assert {k: v.tolist() for k, v in screened.levels.items()} == {k: v.tolist() for k, v in plain.levels.items()}


def test_both_fronts_screen_alike_and_write_the_figures(tmp_path):
    cube = smooth_scene([2] * 10).astype(np.float32)
    cube[..., 4] = np.random.default_rng(1).normal(1000, 100, cube.shape[:2])
    header = write_envi(tmp_path / "c", cube)
    result = subprocess.run(
        [str(program("corvane-cube")), "select", str(header), "1", "5", "3", str(tmp_path / "cube"),
         "--screen-noisy"],
        capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stderr
    assert "band 5 carries too little signal (SNR" in result.stderr
    s = corvane.select_bands(cube, 3, levels_from=5, screen_noisy=True, band_axis=-1)
    s.save(tmp_path / "python")
    for folder in ("cube", "python"):
        record = json.loads((tmp_path / folder / "selection.json").read_text())
        band = record["bands"][4]
        assert band["status"].startswith("excluded: low signal (SNR") and band["snr"] < 3
        assert band["levels"] == s.distinct_levels[4]
        rows = (tmp_path / folder / "bands.csv").read_text().splitlines()
        header_row, fifth = rows[0].split(","), rows[5].split(",")
        assert float(fifth[header_row.index("snr")]) == pytest.approx(s.snr[4])
    assert [v.tolist() for v in corvane.load_selection(tmp_path / "cube").levels.values()] == [
        v.tolist() for v in s.levels.values()
    ]
