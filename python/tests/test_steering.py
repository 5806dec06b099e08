"""The clustering's steering: the spread, weak bands kept from representing clusters, and weak bands
chosen flagged wherever the selection is shown."""

import json
import pickle
import subprocess
import warnings

import numpy as np
import pytest

import corvane
from corvane import report
from conftest import program, write_envi


def weak_scene():
    """16 bands of three smooth fields and, last, three more drowned in noise (SNR 4 to 6): weak
    bands that the screen for low signal (below 3) keeps."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:48, 0:48] / 8.0
    fields = np.stack([np.sin(x + 0.3 * y), np.cos(0.7 * y - 0.2 * x), np.sin(0.5 * x) * np.cos(0.4 * y)])
    clean = 1000 + 300 * np.einsum("bf,fyx->yxb", rng.uniform(0.2, 1, (16, 3)), fields) + rng.normal(0, 2, (48, 48, 16))
    noisy = 1000 + 300 * np.einsum("bf,fyx->yxb", rng.uniform(0.2, 1, (3, 3)), fields) + rng.normal(0, 60, (48, 48, 3))
    return np.concatenate([clean, noisy], axis=-1).astype(np.uint16)


WEAK = {16, 17, 18}


def crops(seed=5, bands=80, size=64, classes=8):
    """Fields of eight crops of similar spectra (broad bumps), the first and last 10 bands drowned
    in noise, so that most bands look like noise to the signal-to-noise estimate; and the labels."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0, size, (14, 2))
    owner = rng.integers(1, classes + 1, len(centres))
    y, x = np.mgrid[0:size, 0:size]
    labels = owner[np.argmin((y[..., None] - centres[:, 0]) ** 2 + (x[..., None] - centres[:, 1]) ** 2, axis=-1)]
    wl = np.linspace(0, 1, bands)

    def bumps(count, height):
        return sum(rng.uniform(0.2, 1) * height * np.exp(-((wl - rng.uniform()) / rng.uniform(0.03, 0.2)) ** 2)
                   for _ in range(count))

    base = bumps(4, 1.0)
    spectra = np.stack([base + bumps(2, 0.06) for _ in range(classes)])
    texture = 1 + 0.15 * np.sin(x / 7.0 + rng.uniform(0, 6)) * np.cos(y / 9.0)
    cube = 1000 * spectra[labels - 1] * texture[..., None] + rng.normal(0, 15, (size, size, bands))
    for b in list(range(10)) + list(range(bands - 10, bands)):
        band = cube[..., b]
        cube[..., b] = 0.1 * band + rng.normal(0, 2 * band.std() + 1, band.shape)
    return cube, labels


def test_a_weak_band_chosen_is_flagged_in_the_selection_its_record_folder_and_report(tmp_path):
    cube = weak_scene()
    with pytest.warns(UserWarning, match=r"a band chosen at level 4 is weak: index 17 \(SNR 5.9\d*\)"):
        s = corvane.select_bands(cube, 4, band_axis=-1, spread=0, weak_snr=0)
    assert set(np.flatnonzero(s.weak)) == WEAK and not s.weak_left_out and s.spread == 0
    assert s.weak_chosen.tolist() == [17] and 17 in s.bands
    assert any("is weak: index 17" in n for n in s.notes)
    assert s.record["weak_chosen"] == [18]  # the record counts from 1
    assert s.record["steering"] == {"spread": 0, "weak_below": s.weak_below, "weak_left_out": False,
                                    "joint_share": 0.25}
    assert 3 < s.weak_below <= 6

    s.save(tmp_path / "run")
    saved = json.loads((tmp_path / "run" / "selection.json").read_text())
    assert saved["weak_chosen"] == [18]
    assert {b["number"] for b in saved["bands"] if b["weak"]} == {b + 1 for b in WEAK}
    for again in (corvane.load_selection(tmp_path / "run"), pickle.loads(pickle.dumps(s))):
        assert again.weak_chosen.tolist() == [17] and again.bands.tolist() == s.bands.tolist()
    page = report.report_html(saved)
    assert 'id="weak-chosen"' in page and "18 (SNR 5.9" in page and "18 weak" in page
    assert "representatives chosen together (among the most central 0.25 of each cluster" in page

    # Clustered again for other levels, the flag follows the bands chosen.
    with pytest.warns(UserWarning, match="bands chosen at level 12 are weak: index 16"):
        wider = s.at(12)
    assert wider.weak_chosen.tolist() == sorted(WEAK)
    assert [n for n in wider.notes if "weak" in n] == [n for n in wider.notes if "level 12 are weak" in n] != []


def test_by_default_no_weak_band_represents_a_cluster_and_the_run_is_rebuilt_exactly(tmp_path):
    cube = weak_scene()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = corvane.select_bands(cube, 4, levels_from=10, band_axis=-1)
    assert s.weak_left_out and s.spread == 2 and s.weak_chosen.size == 0
    assert all(not set(bands) & WEAK for bands in s.levels.values())
    # A weak band is in a cluster of a band that is not, or in none at that level.
    for level in s.levels:
        labels = s.labels(level)
        assert set(labels[list(WEAK)]) <= set(range(level)) | {-1}
    s.save(tmp_path / "run")
    again = corvane.load_selection(tmp_path / "run")
    assert {k: v.tolist() for k, v in again.levels.items()} == {k: v.tolist() for k, v in s.levels.items()}
    # The Corvane program's clustering, plainly.
    with pytest.warns(UserWarning, match="is weak"):
        plain = corvane.select_bands(cube, 4, band_axis=-1, options=corvane.Options.plain())
    assert plain.record["steering"]["spread"] == 0 and not plain.weak_left_out and "low signal" not in plain.notes


def test_a_band_of_less_signal_than_noise_is_weak_however_noisy_the_others():
    # Every band is noisy (median SNR about 2, so half the median is 1); the last four hold less
    # signal than noise (SNR about 1.1): weak all the same, below sqrt(2).
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:64, 0:64] / 8.0
    fields = np.stack([np.sin(x + 0.3 * y), np.cos(0.7 * y - 0.2 * x), np.sin(0.5 * x) * np.cos(0.4 * y)])
    signal = np.einsum("bf,fyx->yxb", rng.uniform(0.2, 1, (20, 3)), fields)
    signal /= signal.std(axis=(0, 1))
    noise = np.r_[np.full(16, 0.6), np.full(4, 2.5)]
    cube = (5000 + 100 * (signal + rng.normal(0, 1, (64, 64, 20)) * noise)).astype(np.uint16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the screen stands back here, and says so
        s = corvane.select_bands(cube, 5, levels_from=10, band_axis=-1)
        lower = corvane.select_bands(cube, 5, band_axis=-1, weak_snr=1)
    assert np.median(s.snr) < 2.5 and s.weak_below == pytest.approx(np.sqrt(2))
    assert set(np.flatnonzero(s.weak)) == {16, 17, 18, 19} and s.weak_left_out
    assert all(not set(bands) & {16, 17, 18, 19} for bands in s.levels.values())
    # A threshold asked for below the floor is the threshold.
    assert lower.weak_below == 1 and not lower.weak.any()


def test_representatives_chosen_together_lie_farther_apart_in_the_same_clusters(tmp_path):
    cube, _ = crops()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        joint = corvane.select_bands(cube, 5, levels_from=15, band_axis=-1)
        alone = corvane.select_bands(cube, 5, levels_from=15, band_axis=-1, joint_share=0)
        kl = corvane.select_bands(cube, 5, band_axis=-1, method="kl")
    assert (joint.joint_share, alone.joint_share, kl.joint_share) == (0.25, 0, 0)
    assert joint.record["steering"]["joint_share"] == 0.25
    row = {b: i for i, b in enumerate(joint.clustered)}

    def apart(bands):
        at = [row[b] for b in bands]
        return joint.distances[np.ix_(at, at)].astype(float).sum()

    changed = 0
    for level in joint.levels:
        # The same clusters; each choice only moves a representative away from the others.
        assert joint.labels(level).tolist() == alone.labels(level).tolist()
        assert apart(joint.levels[level]) >= apart(alone.levels[level])
        changed += joint.levels[level].tolist() != alone.levels[level].tolist()
    assert changed > 0
    # Read back, the choice is made again as it was.
    joint.save(tmp_path / "run")
    back = corvane.load_selection(tmp_path / "run")
    assert {k: v.tolist() for k, v in back.levels.items()} == {k: v.tolist() for k, v in joint.levels.items()}
    assert back.at(7).bands.tolist() == joint.at(7).bands.tolist()
    with pytest.raises(ValueError, match="joint_share must be None or a number from 0 to 1"):
        corvane.select_bands(cube, 5, band_axis=-1, joint_share=1.5)
    write_envi(tmp_path / "scene", cube.astype(np.float32))
    cli = [program("corvane-cube"), "select", "scene.hdr", "1", "5", "5"]
    for extra, status, text in [(["out", "--joint-share", "2"], 2, "--joint-share 2: want a share from 0 to 1"),
                                (["out", "--plain", "--joint-share", "0.5"], 2, "do not go together")]:
        done = subprocess.run(cli + extra, cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == status and text in done.stderr, done.stderr
    done = subprocess.run(cli + ["out", "--joint-share", "0"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "out" / "selection.json").read_text())["steering"]["joint_share"] == 0


def test_the_command_line_names_weak_bands_chosen_on_its_last_line(tmp_path):
    write_envi(tmp_path / "scene", weak_scene())
    cube_program = program("corvane-cube")
    flagged = subprocess.run([cube_program, "select", "scene.hdr", "1", "6", "4", "out", "--spread", "0",
                              "--weak-snr", "0"], cwd=tmp_path, capture_output=True, text=True)  # fmt: skip
    assert flagged.returncode == 0, flagged.stderr
    last = flagged.stdout.strip().splitlines()[-1]
    assert last.endswith("; weak (little signal): 18"), last
    assert "warning: a band chosen at level 4 is weak: band 18" in flagged.stderr
    steered = subprocess.run([cube_program, "select", "scene.hdr", "1", "6", "4", "out2"], cwd=tmp_path,
                             capture_output=True, text=True)  # fmt: skip
    assert steered.returncode == 0 and "weak" not in steered.stdout, steered.stdout


@pytest.mark.parametrize("method", ["mi", "kl"])
def test_the_defaults_classify_far_better_than_the_plain_clustering_where_bands_are_noisy(method):
    # The screen stands back here (most bands look like noise): the weak-band rule still holds.
    cube, labels = crops()
    noisy = set(range(10)) | set(range(70, 80))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        steered = corvane.select_bands(cube, 10, method=method, band_axis=-1)
        plain = corvane.select_bands(cube, 10, method=method, band_axis=-1, spread=0, weak_snr=0)
    assert steered.screen_stood_back == (method == "mi") and steered.weak_left_out
    assert not noisy & set(steered.bands.tolist()) and noisy & set(plain.bands.tolist())
    scores = {r["method"]: r["oa"] for r in corvane.evaluate(
        cube, {"steered": steered, "plain": plain}, labels, k=10, classifiers=["svm"], splits=3, seed=0,
        baselines=["even"], workers=2, band_axis=-1) if r["metric"] == "svm"}  # fmt: skip
    assert scores["steered"] > scores["plain"] + 0.1 and scores["steered"] > scores["even"], scores


@pytest.mark.parametrize(
    "options,message",
    [
        (dict(spread=-1), "spread must be None or a number of 0 or more"),
        (dict(spread=float("inf")), "spread must be None or a number of 0 or more"),
        (dict(weak_snr="6"), "weak_snr must be None or a number of 0 or more"),
        (dict(weak_snr=True), "weak_snr must be None or a number of 0 or more"),
    ],
)
def test_steering_that_cannot_be_is_refused(options, message):
    with pytest.raises(ValueError, match=message):
        corvane.select_bands(weak_scene(), 4, band_axis=-1, **options)


@pytest.mark.parametrize(
    "args,message",
    [
        (["--spread", "-1"], "--spread -1: want a number of 0 or more"),
        (["--weak-snr", "x"], "--weak-snr x: want a number of 0 or more"),
        (["--plain", "--spread", "1"], "--plain and --spread do not go together"),
    ],
)
def test_the_command_line_refuses_steering_that_cannot_be(tmp_path, args, message):
    result = subprocess.run([program("corvane-cube"), "select", "scene.hdr", "1", "6", "4", "out", *args],
                            cwd=tmp_path, capture_output=True, text=True)  # fmt: skip
    assert result.returncode == 2 and message in result.stderr, result.stderr
