"""The published peer methods on bands built so that the right choice is known, and as evaluate's baselines."""

import numpy as np
import pytest

import corvane
from conftest import write_envi
from corvane import peers

GROUPS = (7, 5, 3, 2)


def grouped_bands(seed=1, pixels=3000):
    """Bands in groups of near-copies (each a gain times its group's signal), then a band that
    is a mix of the first two groups' signals, a faint band of noise alone and a constant band:
    (samples, group of each band).

    The groups are of unequal sizes, so evenly spread bands would not take one per group; the mix
    (group -1), the noise (-3) and the constant band (-2) must never be chosen at k = 4.
    """
    rng = np.random.default_rng(seed)
    signals = rng.uniform(2, 8, len(GROUPS)) + rng.normal(0, 1, (pixels, len(GROUPS)))
    columns, groups = [], []
    for g, size in enumerate(GROUPS):
        for _ in range(size):
            columns.append(rng.uniform(0.7, 1.4) * signals[:, g] + rng.normal(0, 0.01, pixels))
            groups.append(g)
    columns.append(0.5 * (signals[:, 0] + signals[:, 1]) + rng.normal(0, 0.01, pixels))
    columns.append(rng.normal(4, 0.3, pixels))
    columns.append(np.full(pixels, 3.0))
    order = rng.permutation(len(columns))  # the method must not lean on band order
    return np.column_stack(columns)[:, order], np.array(groups + [-1, -3, -2])[order]


@pytest.mark.parametrize("name", peers.PEERS)
def test_each_peer_takes_one_band_per_group_of_near_copies(name):
    for seed in (1, 2, 3):
        x, group = grouped_bands(seed)
        chosen = peers.choose(name, x, 4)
        assert sorted(group[chosen]) == [0, 1, 2, 3], (seed, chosen, group[chosen])
        # Given every band that varies, it takes them all and never the constant one.
        every = peers.choose(name, x, x.shape[1] - 1)
        assert sorted(every) == sorted(np.flatnonzero(group != -2)), seed
        assert np.array_equal(peers.choose(name, peers.Moments.of(x), 4), chosen)
    with pytest.raises(ValueError, match="k = 20 is outside 1..19"):
        peers.choose(name, x, 20)


@pytest.mark.parametrize("name", ["issc", "efdpc"])
def test_one_band_is_the_middle_of_a_fan_of_bands_whatever_their_gains(name):
    rng = np.random.default_rng(4)
    # Centred and orthonormal over the pixels, so that the bands' angles are exactly those given.
    draws = rng.normal(0, 1, (2000, 2))
    u, v = np.linalg.qr(draws - draws.mean(axis=0))[0].T
    angles = np.linspace(0, 0.6, 11)
    gains = np.linspace(3, 0.5, 11) ** np.where(np.arange(11) % 2, 1, -1)
    x = np.column_stack([g * (np.cos(a) * u + np.sin(a) * v) + 5 for g, a in zip(gains, angles)])
    assert peers.choose(name, x, 1).tolist() == [5]


def _residual(x, chosen, j, intercept):
    """The squared norm of band j after least squares on the chosen bands, from the samples."""
    basis = x[:, chosen]
    if intercept:
        basis = np.column_stack([np.ones(len(x)), basis])
    coef = np.linalg.lstsq(basis, x[:, j], rcond=None)[0]
    return float(((x[:, j] - basis @ coef) ** 2).sum())


def _naive_greedy(x, chosen, k, intercept):
    chosen = list(chosen)
    while len(chosen) < k:
        errors = [-1.0 if j in chosen else _residual(x, chosen, j, intercept) for j in range(x.shape[1])]
        chosen.append(int(np.argmax(errors)))
    return chosen


def test_opbs_and_lp_take_the_band_the_chosen_ones_explain_least():
    # A seed where LP's pair search moves on from its first band.
    rng = np.random.default_rng(16)
    sources = rng.normal(0, 1, (1500, 5)) + rng.uniform(0, 4, 5)
    x = sources @ rng.uniform(0, 1, (5, 12)) + rng.normal(0, 0.05, (1500, 12))
    x[:, 7] = 0.8 * x[:, 1] - 0.5 * x[:, 4]  # an exact mix: never taken once 1 and 4 are
    x[:, 3] += 40  # bright: the longest vector, though not the most varied band
    k = 9
    # OPBS: heights over the plain band vectors, from the largest norm on.
    first = int(np.argmax((x**2).sum(axis=0)))
    assert peers.opbs(x, k).tolist() == _naive_greedy(x, [first], k, intercept=False)
    # LP: errors with an intercept, from the pair that is each other's most dissimilar band.
    start = int(np.argmax(x.var(axis=0)))
    dissimilar = lambda a: max((j for j in range(12) if j != a), key=lambda j: _residual(x, [a], j, True))
    a, b = start, dissimilar(start)
    while dissimilar(b) != a:
        a, b = b, dissimilar(b)
    assert peers.lp(x, k).tolist() == _naive_greedy(x, [a, b], k, intercept=True)
    for name in ("opbs", "lp"):
        order = peers.choose(name, x, k).tolist()
        before = order[: order.index(7)] if 7 in order else []
        assert not {1, 4} <= set(before), (name, order)


def test_evaluate_scores_the_peers_by_name_on_the_valid_pixels(tmp_path, capsys):
    x, _ = grouped_bands(seed=2, pixels=2400)
    cube = x.reshape(40, 60, -1).copy()
    cube[3, 5:9, 2] = -1.0  # not data: those pixels take no part
    valid = (cube != -1.0).all(axis=-1).ravel()
    labels = np.tile(np.repeat([1, 2], 30), 40).reshape(40, 60)
    result = corvane.evaluate(cube, [[0, 1]], labels, k=[1, 4], nodata=-1.0, baselines=peers.PEERS,
                              classifiers=["svm"], splits=1, band_axis=-1)  # fmt: skip
    varying = np.flatnonzero(x.std(axis=0) > 0)
    samples = cube.reshape(-1, cube.shape[-1])[valid][:, varying]
    for name in peers.PEERS:
        for k in (1, 4):
            rows = result.where(method=name, k=k)
            assert {r["metric"] for r in rows} == {"reconstruction", "svm"}
            expected = sorted(varying[peers.choose(name, samples, k)].tolist())
            assert all(r["bands"] == expected for r in rows), (name, k)

    pytest.importorskip("osgeo.gdal")
    from corvane._evaluate_cli import main

    header = write_envi(tmp_path / "scene.hdr", cube.astype(np.float32))
    assert main([str(header), "--k", "4", "--baselines", "even,lp,issc", "--csv", "-"]) == 0
    methods = {line.split(",")[0] for line in capsys.readouterr().out.splitlines()[1:]}
    assert methods == {"even", "lp", "issc"}
    assert main([str(header), "--k", "4", "--baselines", "isc"]) == 2
    assert "unknown isc" in capsys.readouterr().err
