"""Method 1 at small k: changes to its clustering or to its choice of representatives, measured
against select_bands' defaults (spread 2, weak bands represent no cluster, representatives chosen
together) and against the baselines and published peers, on quality.py's scenes and splits.

Usage: smallk.py --tools BUILD/tools [--data DATA_DIR] [--out bench/SMALLK.md] [--cache DIR]
                 [--ks 5,10,15,20,30] [--only NAME;...|reported] [--splits 10] [--jobs 4]

Each idea starts from the real selection (`select_bands(cube, 5, levels_from=30)`: its distances
d over the clustered bands, its SNR and weak flags) and builds its band set at each k in
NumPy/SciPy; the defaults are rebuilt the same way first and checked against select_bands' own
levels, so that the ideas differ from them only by what they change. Every band set is scored
by corvane.evaluate as quality.py scores it (RBF SVM and random forest, 10 % of each class to
train, seeded splits); scores are kept in --cache by scene, k and bands, so that a set two ideas
share, or a second run, costs nothing.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quality  # noqa: E402  (the scenes, as quality.py loads them)

KS = quality.KS
CLASSIFIERS = quality.CLASSIFIERS
OTHERS = quality.SIMPLE + quality.PEERS
# Scenes of the same kinds drawn with other seeds, on which no idea was tuned (--held-out).
HELD_OUT_SEEDS = {"A (ends, gaps)": (31, 41), "B (ends, gaps)": (31, 41), "C (clean)": (31, 41)}
HELD_OUT = {f"fields {kind}, seed {seed}": f"{quality.KINDS[kind]} --seed {seed}"
            for kind, seeds in HELD_OUT_SEEDS.items() for seed in seeds}  # fmt: skip
quality.MAKE_SCENE.update(HELD_OUT)
BUMPS_HELD_OUT = {"bumps, seed 6": 6, "bumps, seed 7": 7}


def load(scene, args):
    if scene in BUMPS_HELD_OUT:
        import screening_evaluation

        return screening_evaluation.generated(seed=BUMPS_HELD_OUT[scene])
    return quality.load(scene, args)


DEFAULT = "defaults"
ALONE = "each representative alone"
ALWAYS = "weak rule without the floor"
FLOOR = "weak rule with the floor sqrt 2"
BEST = "weak floored + joint mean distance, 0.25 most central"

# The ideas bench/SMALLK.md reports (--only reported), besides the defaults and the three lines
# every run has; the others in ideas() were measured earlier and dropped from the report.
REPORTED = [
    'weak floored + joint blend 0.3 min',
    'weak floored + joint mean distance, 0.25 most central',
    'weak floored + joint mean distance, 0.5 most central',
    'weak floored + rep: best linear predictor of its cluster (sum r^2)',
    'weak floored + joint mean distance, 0.25 best predictors',
    'weak floored + joint projection, 0.25 most central',
    'weak floored + joint projection, 0.5 most central',
    'weak floored + joint projection, 1 most central',
    'weak floored + joint projection on the covariance, 0.25 most central',
    'weak floored + fine 2k, greedy projection',
    'weak floored + fine 2k, greedy projection, one per cluster',
    'weak floored + fine 1.5k, greedy projection',
    'weak floored + fine 1.5k, greedy projection, one per cluster',
    'weak floored + Ward on d blended 0.25 with 1 - |r|',
    'weak floored + Ward on d blended 0.5 with 1 - |r|',
    'weak floored + Ward on d blended 1 with 1 - |r|',
    'weak floored + joint mean distance x projection, 0.25 most central',
    'weak floored + joint signal projection, 0.25 most central',
    'weak floored + joint signal projection, 0.5 most central',
    'weak floored + joint signal projection on the covariance, 0.5 most central',
    'weak floored + fine 2k, greedy signal projection',
    'weak floored + fine 2k, greedy signal projection, one per cluster',
    'weak floored + joint mean distance on W, 0.25 most central',
    'weak floored + joint signal projection in correlation units, 0.5 most central',
    'weak floored + fine 2k, greedy signal projection in correlation units',
    'weak floored + fine 1.5k, greedy signal projection in correlation units',
    'weak floored + fine 2k, greedy signal projection in correlation units, one per cluster',
    'weak floored + fine 2k, greedy signal projection in correlation units x nearest distance',
    'weak floored + fine 2k, greedy projection of the signal on the signal',
] + [f"weak floored + {what} {size} x {size}{tail}" for size in (3, 5) for what, tail in (
    ("distances of the cube smoothed", ""), ("Ward on the cube smoothed", ", representatives on d"),
    ("representatives on the cube smoothed", ""), ("distances halfway to the cube smoothed", ""))]

# ------------------------------------------------------------ the pieces


class Scene:
    """What every idea starts from: method 1's distances and its steering on one cube."""

    def __init__(self, sel, cube=None):
        d = sel.distances.astype(np.float64)
        np.fill_diagonal(d, 0.0)
        self.d = d
        self.bands = sel.clustered  # input index of each row of d
        self.n = sel.n_input
        self.spread = sel.spread
        self.strong = ~sel.weak[self.bands]
        self.snr = np.asarray(sel.snr, dtype=float)[self.bands]
        self.tau = sel.weak_below
        self.sel = sel
        self.cube = cube
        self._denoised = {}
        # The weak rule as the defaults draw it where the ratios tell noise from signal (a median
        # SNR of 6 or more), drawn on every scene: below min(6, median / 2), or under 16 levels.
        snr = np.asarray(sel.snr, dtype=float)
        levels = np.asarray(sel.distinct_levels)
        ratios = sorted(snr[b] for b in sel.kept if levels[b] > 1 and not np.isnan(snr[b]))
        self.tau_always = min(6.0, ratios[len(ratios) // 2] / 2)
        weak = (snr[self.bands] < self.tau_always) | (levels[self.bands] < 16)
        self.always = ~weak
        # The same with a floor: a band whose signal is below its noise (SNR = sqrt(1 + (S/N)^2)
        # below sqrt(2)) is weak whatever the median.
        self.tau_floor = max(np.sqrt(2.0), self.tau_always)
        self.floored = ~((snr[self.bands] < self.tau_floor) | (levels[self.bands] < 16))
        # The clustered bands' covariance and correlation over the pixels finite in every band
        # (the moments the peers work from), for the ideas that read them.
        self.cov = self.r = None
        if cube is not None:
            x = np.asarray(cube, dtype=np.float64).reshape(-1, cube.shape[-1])[:, self.bands]
            x = x[np.isfinite(x).all(axis=1)]
            x = x - x.mean(axis=0)
            self.cov = x.T @ x / len(x)
            sd = np.sqrt(np.clip(np.diag(self.cov), 0, None))
            sd = np.where(sd > 0, sd, 1.0)
            self.r = np.clip(self.cov / sd[:, None] / sd[None, :], -1.0, 1.0)
            np.fill_diagonal(self.r, 1.0)

    def denoised(self, size):
        """Method 1's distances measured again on the cube smoothed by a size x size mean per band
        (the same bands clustered: the others excluded, no screen), as a copy of this scene with its
        own flags; None where the clustered bands differ."""
        if size not in self._denoised:
            from scipy.ndimage import uniform_filter

            smooth = uniform_filter(np.asarray(self.cube, dtype=np.float64), size=(size, size, 1), mode="reflect")
            exclude = sorted(set(range(self.n)) - set(int(b) for b in self.bands))
            sel = quality.select_levels(smooth, exclude=exclude, screen_noisy=False)
            other = None
            if np.array_equal(sel.clustered, self.bands):
                d = sel.distances.astype(np.float64)
                np.fill_diagonal(d, 0.0)
                other = object.__new__(Scene)
                other.__dict__.update(self.__dict__, d=d)
            self._denoised[size] = other
        return self._denoised[size]

    def flagged(self, strong):
        """The same scene with other strong flags."""
        other = object.__new__(Scene)
        other.__dict__.update(self.__dict__, strong=strong)
        return other

    def position(self, positions=None):
        p = self.bands.astype(float) if positions is None else positions
        return ((p[:, None] - p[None, :]) / float(self.n)) ** 2

    def merged_on(self, spread=None, d=None):
        """The matrix Ward merges on: d + spread mean(d) ((i - j) / n)^2."""
        d = self.d if d is None else d
        spread = self.spread if spread is None else spread
        w = d + spread * d.mean() * self.position()
        np.fill_diagonal(w, 0.0)
        return w


def ward(w):
    """Method 1's Ward linkage (its entries are squared Euclidean distances)."""
    from scipy.cluster.hierarchy import linkage
    from scipy.spatial.distance import squareform

    return linkage(squareform(np.sqrt(np.clip(w, 0, None)), checks=False), "ward")


def cut(tree, level):
    from scipy.cluster.hierarchy import cut_tree

    labels = cut_tree(tree, n_clusters=level).ravel()
    return [np.flatnonzero(labels == c) for c in range(level)]


def centrality(d, candidates, members):
    """Method 1's score: mean 1 / (d^2 + 0.001) to the cluster's members."""
    return (1.0 / (d[np.ix_(candidates, members)] ** 2 + 0.001)).mean(axis=1)


def candidates_of(g, strong):
    return g[strong[g]] if strong[g].any() else g


def representative(d, g, strong):
    c = candidates_of(g, strong)
    return c[np.argmax(centrality(d, c, g))]


def strong_clusters(clusters_of, strong, k, n):
    """The first cut k, k + 1, ... at which k clusters hold a strong band: those clusters."""
    for level in range(k, n + 1):
        groups = [g for g in clusters_of(level) if strong[g].any()]
        if len(groups) >= k:
            return groups
    raise ValueError(f"fewer than {k} strong bands")


def default_clusters(s, k, tree=None):
    tree = ward(s.merged_on()) if tree is None else tree
    return strong_clusters(lambda level: cut(tree, level), s.strong, k, len(s.d))


# --------------------------------------------------- representatives, jointly


def joint(s, groups, score, rounds=20):
    """Representatives chosen together: from method 1's, each cluster in turn takes the strong
    member of best score(d, candidates, members, others) given the other clusters' current
    representatives, until a round changes nothing."""
    d = s.d
    reps = [representative(d, g, s.strong) for g in groups]
    joint.rounds = 0
    for _ in range(rounds):
        joint.rounds += 1
        changed = False
        for i, g in enumerate(groups):
            c = candidates_of(g, s.strong)
            others = np.array([r for j, r in enumerate(reps) if j != i], dtype=np.intp)
            best = c[np.argmax(score(d, c, g, others))]
            if best != reps[i]:
                reps[i], changed = best, True
        if not changed:
            break
    return reps


def unit(x):
    span = x.max() - x.min()
    return np.zeros_like(x) if span <= 0 else (x - x.min()) / span


def maximin(d, c, g, others):
    return d[np.ix_(c, others)].min(axis=1) if len(others) else np.zeros(len(c))


def blend(alpha, how="min"):
    """Centrality and distance from the other representatives, each scaled to [0, 1] over the
    cluster's candidates: (1 - alpha) central + alpha distinct."""

    def score(d, c, g, others):
        cent = unit(np.log(centrality(d, c, g)))
        if not len(others):
            return cent
        far = d[np.ix_(c, others)]
        far = far.min(axis=1) if how == "min" else far.mean(axis=1)
        return (1 - alpha) * cent + alpha * unit(far)

    return score


def blend_on(w, alpha):
    """blend's score with the distance from the other representatives read on w."""

    def score(d, c, g, others):
        cent = unit(np.log(centrality(d, c, g)))
        if not len(others):
            return cent
        return (1 - alpha) * cent + alpha * unit(w[np.ix_(c, others)].min(axis=1))

    return score


def coverage(d, c, g, others):
    """Facility location: minus the sum over every band of its distance to the nearest
    representative, were x this cluster's."""
    nearest = d[:, others].min(axis=1) if len(others) else np.full(len(d), np.inf)
    return -np.minimum(d[:, c], nearest[:, None]).sum(axis=0)


def within_top(share, how="min"):
    """The distance to the other representatives (nearest, or mean), among the candidates whose
    centrality is in the cluster's top `share`; the others never."""

    def score(d, c, g, others):
        cent = centrality(d, c, g)
        keep = cent >= np.quantile(cent, 1 - share)
        if not len(others):
            return np.where(keep, cent, -np.inf)
        far = d[np.ix_(c, others)]
        far = far.min(axis=1) if how == "min" else far.mean(axis=1)
        # The most central breaks ties.
        return np.where(keep, far + 1e-9 * unit(cent), -np.inf)

    return score


def most_central(share, how="mean"):
    """within_top with the candidates cut by count: the ceil(share m) most central of the m
    candidates (the earlier on equal centrality), which a C++ loop can match exactly."""

    def score(d, c, g, others):
        cent = centrality(d, c, g)
        order = np.argsort(-cent, kind="stable")
        keep = np.zeros(len(c), bool)
        keep[order[: int(np.ceil(share * len(c)))]] = True
        if not len(others):
            return np.where(keep, cent, -np.inf)
        far = d[np.ix_(c, others)]
        far = far.min(axis=1) if how == "min" else far.mean(axis=1)
        # Equal distances: the more central.
        rank = np.empty(len(c))
        rank[order] = -np.arange(len(c))
        return np.where(keep, far + 1e-12 * rank, -np.inf)

    return score


def product(d, c, g, others):
    """Centrality times the distance to the nearest other representative (density peaks)."""
    cent = centrality(d, c, g)
    return cent * (d[np.ix_(c, others)].min(axis=1) if len(others) else 1.0)


# ------------------------------------------------------------------ the ideas


def ideas(s, k, only=None):
    """name -> input bands at k. The clusters are those of the defaults unless said."""
    d, strong = s.d, s.strong
    tree = ward(s.merged_on())
    groups = default_clusters(s, k, tree)
    base = [representative(d, g, strong) for g in groups]
    pick = lambda reps: sorted(int(s.bands[r]) for r in reps)
    out = {}

    def add(name, make):
        if only is None or name in only or name in (DEFAULT, ALONE, ALWAYS):
            out[name] = make()

    # The defaults choose the representatives together (joint_share 0.25).
    add(DEFAULT, lambda: pick(joint(s, groups, most_central(0.25))))
    add(ALONE, lambda: pick(base))
    # The weak rule on every scene, and the best of the ideas on top of it.
    sa = Scene.flagged(s, s.always)
    groups_a = default_clusters(sa, k, tree)
    add(ALWAYS, lambda: pick([representative(d, g, sa.strong) for g in groups_a]))
    add("weak always + joint blend 0.3 min", lambda: pick(joint(sa, groups_a, blend(0.3))))
    add("weak always + joint blend 0.2 min", lambda: pick(joint(sa, groups_a, blend(0.2))))
    for share, how in ((0.5, "min"), (0.25, "min"), (0.5, "mean"), (0.25, "mean"), (0.15, "mean"), (0.33, "mean")):
        add(f"weak always + joint {how} distance, top {share:g} central",
            lambda share=share, how=how: pick(joint(sa, groups_a, within_top(share, how))))
    sf = Scene.flagged(s, s.floored if s.floored.sum() >= k else s.always)
    groups_f = default_clusters(sf, k, tree)
    add(FLOOR, lambda: pick([representative(d, g, sf.strong) for g in groups_f]))
    add("weak floored + joint blend 0.3 min", lambda: pick(joint(sf, groups_f, blend(0.3))))
    add("weak floored + joint mean distance, top 0.25 central", lambda: pick(joint(sf, groups_f, within_top(0.25, "mean"))))
    add("weak floored + joint min distance, top 0.25 central", lambda: pick(joint(sf, groups_f, within_top(0.25, "min"))))
    add(BEST, lambda: pick(joint(sf, groups_f, most_central(0.25))))
    add("weak floored + joint mean distance, 0.2 most central", lambda: pick(joint(sf, groups_f, most_central(0.2))))
    add("weak floored + joint mean distance, 0.3 most central", lambda: pick(joint(sf, groups_f, most_central(0.3))))
    add("weak floored + joint mean distance, 0.5 most central", lambda: pick(joint(sf, groups_f, most_central(0.5))))
    add("weak floored + joint min distance, 0.25 most central",
        lambda: pick(joint(sf, groups_f, most_central(0.25, "min"))))

    def distant_from_bands(share):
        member = np.full(len(d), -1)
        for i, g in enumerate(groups_f):
            member[g] = i
        reps = []
        for i, g in enumerate(groups_f):
            c = candidates_of(g, sf.strong)
            cent = centrality(d, c, g)
            c = c[np.argsort(-cent, kind="stable")][: int(np.ceil(share * len(c)))]
            outside = np.flatnonzero((member >= 0) & (member != i))
            reps.append(c[np.argmax(d[np.ix_(c, outside)].mean(axis=1))])
        return pick(reps)

    add("weak floored + 0.25 most central, most distant from the other clusters' bands",
        lambda: distant_from_bands(0.25))
    for spread in (1.0, 3.0):
        def other_spread(spread=spread):
            gs = default_clusters(sf, k, ward(s.merged_on(spread)))
            return pick(joint(sf, gs, most_central(0.25)))

        add(f"{BEST}, spread {spread:g}", other_spread)
    # Ward on the distances less what noise alone puts between a band and its nearest neighbour.
    tree_nf = ward(s.merged_on(d=quality.noise_floor(d)))
    groups_nf = lambda: default_clusters(sf, k, tree_nf)
    add("weak floored + noise-floor Ward", lambda: pick([representative(d, g, sf.strong) for g in groups_nf()]))
    add("weak floored + noise-floor Ward + joint mean distance, top 0.25 central",
        lambda: pick(joint(sf, groups_nf(), within_top(0.25, "mean"))))
    for factor, power in ((2, 0.5), (2, 1), (1.5, 0.5), (1.5, 1), (3, 1)):
        add(f"weak always + fine {factor:g}k, farthest x size^{power:g}",
            lambda factor=factor, power=power: pick(farthest(sa, tree, k, factor, power)))
    for extra, power in ((5, 1), (5, 0.5), (3, 1), (8, 1), (5, 2)):
        add(f"weak always + fine k+{extra}, farthest x size^{power:g}",
            lambda extra=extra, power=power: pick(farthest(sa, tree, k, 1, power, extra)))
    # Representatives chosen jointly.
    add("joint maximin", lambda: pick(joint(s, groups, maximin)))
    add("joint blend 0.5 min", lambda: pick(joint(s, groups, blend(0.5))))
    add("joint blend 0.3 min", lambda: pick(joint(s, groups, blend(0.3))))
    add("joint blend 0.5 mean", lambda: pick(joint(s, groups, blend(0.5, "mean"))))
    add("joint product", lambda: pick(joint(s, groups, product)))
    for a in (0.1, 0.2, 0.4):
        add(f"joint blend {a:g} min", lambda a=a: pick(joint(s, groups, blend(a))))
    for a in (0.3, 0.5):
        add(f"joint blend {a:g} min on W", lambda a=a: pick(joint(s, groups, blend_on(s.merged_on(), a))))
    add("joint coverage", lambda: pick(joint(s, groups, coverage)))
    # A finer cut, then k of its representatives taken far from each other.
    for factor, power in ((2, 0), (1.5, 0), (3, 0), (2, 1)):
        name = f"fine {factor:g}k, farthest" + (f" x size^{power:g}" if power else "")
        add(name, lambda factor=factor, power=power: pick(farthest(s, tree, k, factor, power)))
    # Representatives by another score.
    relative = np.clip(s.snr / np.median(s.snr[np.isfinite(s.snr)]), 0, 1)

    def snr_weighted():
        reps = []
        for g in groups:
            c = candidates_of(g, strong)
            reps.append(c[np.argmax(centrality(d, c, g) * relative[c] ** 2)])
        return reps

    add("rep: centrality x (SNR/median)^2", lambda: pick(snr_weighted()))
    w = s.merged_on()
    add("rep: centrality on the merged matrix", lambda: pick([representative(w, g, strong) for g in groups]))

    def middle():
        reps = []
        for g in groups:
            c = candidates_of(g, strong)
            mid = np.median(s.bands[g])
            reps.append(c[np.argmin(np.abs(s.bands[c] - mid))])
        return reps

    add("rep: middle place", lambda: pick(middle()))
    # Other scores of a member of G against its own cluster and the others.
    member = np.full(len(d), -1)
    for i, g in enumerate(groups):
        member[g] = i

    def by(score):
        reps = []
        for i, g in enumerate(groups):
            c = candidates_of(g, strong)
            reps.append(c[np.argmax(score(c, g, i))])
        return pick(reps)

    def mean_to_others(c, i):
        """Per candidate, mean d to each other cluster's members (columns)."""
        return np.stack([d[np.ix_(c, g)].mean(axis=1) for j, g in enumerate(groups) if j != i], axis=1)

    add("rep: medoid (least mean d)", lambda: by(lambda c, g, i: -d[np.ix_(c, g)].mean(axis=1)))
    add("rep: least central", lambda: by(lambda c, g, i: -centrality(d, c, g)))

    def silhouette(c, g, i):
        a = d[np.ix_(c, g)].sum(axis=1) / max(1, len(g) - 1)
        b = mean_to_others(c, i).min(axis=1)
        return (b - a) / np.maximum(np.maximum(a, b), 1e-12)

    add("rep: silhouette", lambda: by(silhouette))
    outside = np.flatnonzero(member >= 0)
    add("rep: most distant from the other clusters' bands",
        lambda: by(lambda c, g, i: d[np.ix_(c, outside[member[outside] != i])].mean(axis=1)))
    # A spread that grows as k falls.
    for name, spread in (("spread 2 x 20/k (min 2)", 2 * max(1.0, 20 / k)),
                         ("spread 2 x sqrt(30/k)", 2 * np.sqrt(30 / k)),
                         ("spread 4", 4.0), ("spread 8", 8.0)):  # fmt: skip
        add(name, lambda spread=spread: pick(
            [representative(d, g, strong) for g in default_clusters(s, k, ward(s.merged_on(spread)))]))  # fmt: skip
    # Ward on a rank-transformed d (ranks scaled to d's mean).
    def ranked():
        from scipy.stats import rankdata

        iu = np.triu_indices(len(d), 1)
        r = np.zeros_like(d)
        r[iu] = rankdata(d[iu]) / len(iu[0])
        r = r + r.T
        r *= d.mean() / r.mean()
        return pick([representative(d, g, strong) for g in default_clusters(s, k, ward(s.merged_on(d=r)))])

    add("Ward on ranks of d", ranked)
    # A cut that balances cluster sizes: top-down, split the largest strong cluster.
    add("cut: split the largest", lambda: pick([representative(d, g, strong) for g in balanced(tree, strong, k)]))
    # A stronger weak threshold at small k.
    def stronger_flags(factor=6.0):
        finite = s.snr[np.isfinite(s.snr)]
        tau = max(s.tau or 0.0, min(factor * 30.0 / k, 0.5 * np.median(finite)) if k < 30 else 0)
        st = strong & (s.snr >= tau)
        return strong if st.sum() < k else st

    def stronger(factor, score=None):
        st = stronger_flags(factor)
        gs = strong_clusters(lambda level: cut(tree, level), st, k, len(d))
        if score is None:
            return pick([representative(d, g, st) for g in gs])
        return pick(joint(Scene.flagged(s, st), gs, score))

    add("weak below min(6 x 30/k, median/2)", lambda: stronger(6.0))
    add("weak stronger + joint blend 0.3 min", lambda: stronger(6.0, blend(0.3)))
    add("weak stronger + joint blend 0.2 min", lambda: stronger(6.0, blend(0.2)))
    add("weak stronger + joint blend 0.3 min on W", lambda: stronger(6.0, blend_on(s.merged_on(), 0.3)))
    for power in (1, 0.5):
        add(f"weak stronger + fine 2k, farthest x size^{power:g}",
            lambda power=power: pick(farthest(Scene.flagged(s, stronger_flags()), tree, k, 2, power)))

    # ---- Denoising before measuring: the distances of a smoothed cube, the flags of the real one.
    for size in (3, 5):
        def denoised(size=size):
            sd = s.denoised(size)
            if sd is None:
                return None
            sdf = Scene.flagged(sd, sf.strong)
            gs = default_clusters(sdf, k, ward(sd.merged_on()))
            return pick(joint(sdf, gs, most_central(0.25)))

        add(f"weak floored + distances of the cube smoothed {size} x {size}", denoised)

        def clustered_denoised(size=size):
            sd = s.denoised(size)
            gs = default_clusters(Scene.flagged(sd, sf.strong), k, ward(sd.merged_on()))
            return pick(joint(sf, gs, most_central(0.25)))

        add(f"weak floored + Ward on the cube smoothed {size} x {size}, representatives on d", clustered_denoised)

        def represented_denoised(size=size):
            sd = s.denoised(size)
            return pick(joint(Scene.flagged(sd, sf.strong), groups_f, most_central(0.25)))

        add(f"weak floored + representatives on the cube smoothed {size} x {size}", represented_denoised)

        def halfway(size=size):
            sd = s.denoised(size)
            mixed = Scene.flagged(sd, sf.strong)
            mixed.d = 0.5 * (d + sd.d)
            gs = default_clusters(mixed, k, ward(mixed.merged_on()))
            return pick(joint(mixed, gs, most_central(0.25)))

        add(f"weak floored + distances halfway to the cube smoothed {size} x {size}", halfway)

    # ---- Ideas on the bands' covariance (the moments ISSC, OPBS and LP work from).
    r2 = None if s.r is None else s.r**2

    def predictors():
        """Each cluster's candidate of largest sum over its members of r^2 (the band that
        predicts its cluster best by least squares, one member at a time)."""
        return [c[np.argmax(r2[np.ix_(c, g)].sum(axis=1))] for g in groups_f for c in [candidates_of(g, sf.strong)]]

    add("weak floored + rep: best linear predictor of its cluster (sum r^2)", lambda: pick(predictors()))
    add("weak floored + joint mean distance, 0.25 best predictors",
        lambda: pick(joint_by(sf, groups_f, predictors(), lambda c, g: r2[np.ix_(c, g)].sum(axis=1), 0.25, mean_far(d))))
    for share in (0.25, 0.5, 1.0):
        add(f"weak floored + joint projection, {share:g} most central",
            lambda share=share: pick(joint_by(sf, groups_f, None, None, share, residual_on(s.r))))
    add("weak floored + joint projection on the covariance, 0.25 most central",
        lambda: pick(joint_by(sf, groups_f, None, None, 0.25, residual_on(s.cov))))
    for factor in (2, 1.5):
        add(f"weak floored + fine {factor:g}k, greedy projection",
            lambda factor=factor: pick(greedy_projection(sf, tree, k, factor, s.r)))
        add(f"weak floored + fine {factor:g}k, greedy projection, one per cluster",
            lambda factor=factor: pick(greedy_projection(sf, tree, k, factor, s.r, groups_f)))
    # Ward on d blended with the correlation distance 1 - |r| (scaled to d's mean).
    for a in (0.25, 0.5, 1.0):
        def blended(a=a):
            c = 1.0 - np.abs(s.r)
            np.fill_diagonal(c, 0.0)
            mixed = (1 - a) * d + a * c * (d.mean() / max(c.mean(), 1e-300))
            gs = default_clusters(sf, k, ward(s.merged_on(d=mixed)))
            return pick(joint(sf, gs, most_central(0.25)))

        add(f"weak floored + Ward on d blended {a:g} with 1 - |r|", blended)
    # The defaults' clusters; each representative the band least predicted by the other clusters'
    # (projection), scored together with the defaults' mean distance.
    # The same with noise taken out: what the others leave of a band's signal (its variance less
    # its noise, C_xx / SNR^2), as a share of that signal.
    if s.cov is not None:
        noise = np.diag(s.cov) / np.where(np.isfinite(s.snr) & (s.snr >= 1), s.snr, np.inf) ** 2
        signal = np.clip(np.diag(s.cov) - noise, 1e-300, None)
        share_left = lambda c, g, others: 1.0 - (np.diag(s.cov)[c] - residual(s.cov, c, others)) / signal[c]
        left = lambda c, g, others: signal[c] - (np.diag(s.cov)[c] - residual(s.cov, c, others))
        # In correlation units: what the others leave of x less its noise, over its variance.
        left_r = lambda c, g, others: (signal[c] - (np.diag(s.cov)[c] - residual(s.cov, c, others))) / np.diag(s.cov)[c]
    add("weak floored + joint signal projection in correlation units, 0.5 most central",
        lambda: pick(joint_by(sf, groups_f, None, None, 0.5, left_r)))
    for factor in (2, 1.5):
        add(f"weak floored + fine {factor:g}k, greedy signal projection in correlation units",
            lambda factor=factor: pick(greedy_projection(sf, tree, k, factor, s.r, gain_of=lambda x, S: left_r(x, None, S))))
        # Signal from signal: the noise taken off the chosen bands' covariance as well.
        sig_cov = s.cov - np.diag(noise)
        clean = lambda x, S: residual(sig_cov, x, S) / signal[x]
    add("weak floored + fine 2k, greedy projection of the signal on the signal",
        lambda: pick(greedy_projection(sf, tree, k, 2, s.r, gain_of=clean)))
    # Both new and far: the share left times the MI distance to the nearest band taken.
    add("weak floored + fine 2k, greedy signal projection in correlation units x nearest distance",
        lambda: pick(greedy_projection(sf, tree, k, 2, s.r, gain_of=lambda x, S: np.clip(left_r(x, None, S), 0, None)
                                       * d[np.ix_(x, S)].min(axis=1))))
    add("weak floored + fine 2k, greedy signal projection in correlation units, one per cluster",
        lambda: pick(greedy_projection(sf, tree, k, 2, s.r, groups_f, gain_of=lambda x, S: left_r(x, None, S))))
    for share in (0.25, 0.5):
        add(f"weak floored + joint signal projection, {share:g} most central",
            lambda share=share: pick(joint_by(sf, groups_f, None, None, share, share_left)))
    add("weak floored + joint signal projection on the covariance, 0.5 most central",
        lambda: pick(joint_by(sf, groups_f, None, None, 0.5, left)))
    signal_gain = lambda reps, taken: share_left(reps, None, taken)
    add("weak floored + fine 2k, greedy signal projection",
        lambda: pick(greedy_projection(sf, tree, k, 2, s.r, gain_of=signal_gain)))
    add("weak floored + fine 2k, greedy signal projection, one per cluster",
        lambda: pick(greedy_projection(sf, tree, k, 2, s.r, groups_f, gain_of=signal_gain)))
    # The joint choice's mean distance read on the matrix Ward merges on (places count too).
    add("weak floored + joint mean distance on W, 0.25 most central",
        lambda: pick(joint_by(sf, groups_f, None, None, 0.25, mean_far(s.merged_on()))))
    add("weak floored + joint mean distance x projection, 0.25 most central",
        lambda: pick(joint_by(sf, groups_f, None, None, 0.25, product_of(mean_far(d), residual_on(s.r)))))
    return out


def residual(m, x, chosen):
    """Per band in x, what m (a covariance or correlation) leaves of it after least squares on the
    bands `chosen`: m_xx - m_xS m_SS^-1 m_Sx."""
    x = np.asarray(x, dtype=np.intp)
    if not len(chosen):
        return np.diag(m)[x].copy()
    S = np.asarray(chosen, dtype=np.intp)
    a = m[np.ix_(S, S)]
    a = a + np.eye(len(S)) * 1e-10 * max(np.trace(a), 1e-300)
    b = m[np.ix_(S, x)]
    return np.diag(m)[x] - (b * np.linalg.solve(a, b)).sum(axis=0)


def residual_on(m):
    """A joint score: what the other clusters' representatives leave of the candidate."""
    return lambda c, g, others: residual(m, c, others)


def mean_far(d):
    return lambda c, g, others: d[np.ix_(c, others)].mean(axis=1)


def product_of(f, h):
    return lambda c, g, others: f(c, g, others) * np.clip(h(c, g, others), 0, None)


def joint_by(s, groups, start, rank, share, score, rounds=20):
    """The joint choice with other pieces: the representatives start as `start` (method 1's where
    None); each cluster's candidates are its ceil(share m) best by `rank`(candidates, members)
    (centrality where None, the earlier band on equal ranks); each round each cluster in turn takes
    the kept candidate of largest score(candidates, members, others), the better ranked on equal
    scores, until a round changes nothing."""
    d = s.d
    reps = list(start) if start is not None else [representative(d, g, s.strong) for g in groups]
    kept = []
    for g in groups:
        c = candidates_of(g, s.strong)
        r = centrality(d, c, g) if rank is None else rank(c, g)
        kept.append(c[np.argsort(-r, kind="stable")][: max(1, int(np.ceil(share * len(c))))])
    for _ in range(rounds):
        changed = False
        for i, c in enumerate(kept):
            others = np.array([x for j, x in enumerate(reps) if j != i], dtype=np.intp)
            if not len(others):
                continue
            v = score(c, groups[i], others)
            best = c[int(np.argmax(v - 1e-12 * np.arange(len(c))))]
            if best != reps[i]:
                reps[i], changed = best, True
        if not changed:
            break
    return reps


def greedy_projection(s, tree, k, factor, m, coarse=None, gain_of=None):
    """The clusters of level round(factor k) (weak-only ones left out), each with method 1's
    representative; of these, the one of the largest cluster first, then again and again the one
    that the taken ones leave most of (residual on m), until k. With `coarse` (the clusters at k),
    only from coarse clusters not yet represented, so that each keeps exactly one."""
    d = s.d
    level = max(k, min(int(s.strong.sum()), int(round(factor * k))))
    groups = strong_clusters(lambda l: cut(tree, l), s.strong, level, len(d))
    reps = np.array([representative(d, g, s.strong) for g in groups])
    size = np.array([len(g) for g in groups], dtype=float)
    home = None
    if coarse is not None:
        where = np.full(len(d), -1)
        for i, g in enumerate(coarse):
            where[g] = i
        home = where[reps]
    gain_of = gain_of or (lambda x, chosen: residual(m, x, chosen))
    taken = []
    while len(taken) < k:
        if not taken:
            gain = size.copy()
        else:
            gain = gain_of(reps, reps[taken])
        gain[taken] = -np.inf
        if home is not None:
            gain[np.isin(home, home[taken])] = -np.inf
            gain[home < 0] = -np.inf
            if not np.isfinite(gain).any():  # finer cuts that do not nest: no constraint left
                gain = gain_of(reps, reps[taken])
                gain[taken] = -np.inf
        taken.append(int(np.argmax(gain)))
    return reps[taken]


def farthest(s, tree, k, factor, power, extra=0):
    """The clusters of level round(factor k) + extra (weak-only ones left out) and their
    representatives by method 1's rule; from these, the one of the largest cluster first, then
    again and again the one of largest size^power x (distance to the nearest already taken)."""
    d = s.d
    level = max(k, min(int(s.strong.sum()), int(round(factor * k)) + extra))
    groups = strong_clusters(lambda l: cut(tree, l), s.strong, level, len(d))
    reps = np.array([representative(d, g, s.strong) for g in groups])
    size = np.array([len(g) for g in groups], dtype=float)
    taken = [int(np.argmax(size))]
    while len(taken) < k:
        gain = d[np.ix_(reps, reps[taken])].min(axis=1) * size**power
        gain[taken] = -np.inf
        taken.append(int(np.argmax(gain)))
    return reps[taken]


def balanced(tree, strong, k):
    """Top-down from the root: split the cluster of most members (of a strong band) into its two
    children until k clusters hold a strong band; weak-only ones left out."""
    from scipy.cluster.hierarchy import to_tree

    root = to_tree(tree)
    leaves = lambda node: np.array(sorted(node.pre_order()))
    open_ = [root]
    while sum(strong[leaves(x)].any() for x in open_) < k:
        splittable = [x for x in open_ if not x.is_leaf()]
        node = max(splittable, key=lambda x: (strong[leaves(x)].sum(), x.dist))
        open_.remove(node)
        open_ += [node.left, node.right]
    return [leaves(x) for x in open_ if strong[leaves(x)].any()]


# --------------------------------------------------------------- measuring


def slug(scene):
    return "".join(ch if ch.isalnum() else "_" for ch in scene)


def job(scene, k, args):
    """(scene, k, {name: bands}, {name: {metric: oa}}, seconds of selection per idea)."""
    import corvane

    start = time.time()
    cube, labels = load(scene, args)
    sel = quality.select_levels(cube)
    s = Scene(sel, cube)
    made = ideas(s, k, args.only)
    assert made[DEFAULT] == sorted(sel.levels[k].tolist()), (scene, k, made[DEFAULT], sel.levels[k])
    for name, bands in made.items():
        assert len(set(bands)) == k, (name, bands)
    path = pathlib.Path(args.cache) / f"{slug(scene)}_k{k}_s{args.splits}.json"
    cache = json.loads(path.read_text()) if path.exists() else {}
    todo = {}
    for name, bands in made.items():
        key = " ".join(map(str, bands))
        if key not in cache and key not in todo.values():
            todo[f"set {len(todo)}"] = key
    want_others = "others" not in cache
    if todo or want_others:
        named = {n: [int(b) for b in key.split()] for n, key in todo.items()} or {"set 0": made[DEFAULT]}
        result = corvane.evaluate(cube, named, labels, k=k, baselines=OTHERS if want_others else [],
                                  classifiers=CLASSIFIERS, splits=args.splits, draws=5, seed=0, n_jobs=1,
                                  workers=1, band_axis=-1, reconstruction=False)  # fmt: skip
        for r in result:
            if r.get("oa") is None:
                continue
            key = todo.get(r["method"])
            if key is not None:
                cache.setdefault(key, {})[r["metric"]] = 100 * r["oa"]
            elif r["method"] in OTHERS:
                cache.setdefault("others", {}).setdefault(r["method"], {})[r["metric"]] = 100 * r["oa"]
        if not todo:
            cache.setdefault(" ".join(map(str, made[DEFAULT])), {})
        path.write_text(json.dumps(cache, indent=0))
    scores = {name: cache[" ".join(map(str, bands))] for name, bands in made.items()}
    return scene, k, made, scores, cache["others"], time.time() - start


def timing(args):
    """Seconds each idea's band sets take to build from the selection (all k), on the largest
    generated scene, and the rounds the best rule's joint choice took at each k."""
    import warnings

    import corvane

    cube, _ = quality.load("fields B (ends, gaps), seed 11", args)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = time.time()
        sel = corvane.select_bands(cube, min(KS), levels_from=max(KS), workers=1, band_axis=-1)
        select = time.time() - t
    s = Scene(sel, cube)
    names = list(ideas(s, 5, args.only))
    took = {}
    for name in names:
        t = time.time()
        for k in KS:
            ideas(s, k, [name])
        took[name] = time.time() - t
    rounds = {}
    for k in KS:
        ideas(s, k, [BEST])
        rounds[k] = joint.rounds
    base = took[DEFAULT]
    took = {n: max(0.0, v - base) if n != DEFAULT else v for n, v in took.items()}
    return select, took, len(s.d), rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--data")
    parser.add_argument("--out")
    parser.add_argument("--cache", default="smallk_cache")
    parser.add_argument("--ks", default=",".join(map(str, KS)))
    parser.add_argument("--only", help="ideas to measure (separated by ;), besides the defaults; "
                        "'reported': those bench/SMALLK.md reports")
    parser.add_argument("--splits", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--sets", default="tuning,held-out",
                        help="tuning (quality.py's scenes), held-out (other seeds) or both")
    args = parser.parse_args()
    args.only = None if not args.only else set(REPORTED if args.only == "reported" else args.only.split(";"))
    ks = [int(k) for k in args.ks.split(",")]
    pathlib.Path(args.cache).mkdir(parents=True, exist_ok=True)
    sets = {}
    if "tuning" in args.sets:
        tuning = [s for s in quality.MAKE_SCENE if s not in HELD_OUT] + ["bumps (noisy ends)"]
        if args.data and (pathlib.Path(args.data) / "data" / "salinas_a" / "salinas_a_gt.raw").exists():
            tuning.insert(0, "salinas_a")
        sets["tuning"] = tuning
    if "held-out" in args.sets:
        sets["held-out"] = list(HELD_OUT) + list(BUMPS_HELD_OUT)
    started = time.time()
    results = {}
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(job, s, k, args) for scenes in sets.values() for s in scenes for k in ks]
        for f in concurrent.futures.as_completed(futures):
            scene, k, made, scores, others, took = f.result()
            results[scene, k] = (made, scores, others)
            print(f"{scene} k={k}: {took:.0f} s", file=sys.stderr)
    wall = time.time() - started
    text = report(results, sets, ks, args, wall, timing(args))
    print(text)
    if args.out:
        pathlib.Path(args.out).write_text(text)


# The rules shown scene by scene.
KEY = [DEFAULT, ALONE, ALWAYS, FLOOR, "weak floored + joint blend 0.3 min", BEST]


def report(results, sets, ks, args, wall, timed):
    select, took, n, rounds = timed
    names = list(next(iter(results.values()))[0])
    head = " | ".join(f"k={k}" for k in ks)
    rule = "---:|" * len(ks)

    def gap(name, scene, k, metric):
        made, scores, others = results[scene, k]
        best = max(others, key=lambda m: others[m][metric])
        return scores[name][metric] - others[best][metric], best

    def gaps(name, scenes):
        return np.array([[gap(name, sc, k, m)[0] for k in ks] for sc in scenes for m in CLASSIFIERS])

    def summary(scenes, title):
        cells = len(scenes) * len(CLASSIFIERS) * len(ks)
        lines = [f"### {title}: against the best baseline or peer", "",
                 "The worst gap at each k to the best of the baselines and peers over the scenes and both "
                 f"classifiers (the target: no gap beyond -0.5), the sum of the gaps beyond 0 (all cells), "
                 f"and in how many of the {cells} (scene, classifier, k) cells the gap is within 0.5.", "",
                 f"| idea | {head} | sum of shortfalls | within 0.5 |", f"|---|{rule}---:|---:|"]  # fmt: skip
        for name in names:
            g = gaps(name, scenes)
            lines.append(f"| {name} | " + " | ".join(f"{x:+.1f}" for x in g.min(axis=0))
                         + f" | {np.minimum(g, 0).sum():.1f} | {int((g >= -0.5).sum())} |")  # fmt: skip
        lines += ["", f"### {title}: against the defaults", "",
                  "The idea's accuracy minus the defaults', mean over the scenes and both classifiers at "
                  "each k, and the worst cell.", "", f"| idea | {head} | worst |", f"|---|{rule}---:|"]
        for name in names[1:]:
            g = np.array([[results[sc, k][1][name][m] - results[sc, k][1][DEFAULT][m] for k in ks]
                          for sc in scenes for m in CLASSIFIERS])  # fmt: skip
            lines.append(f"| {name} | " + " | ".join(f"{x:+.1f}" for x in g.mean(axis=0)) + f" | {g.min():+.1f} |")
        return lines + [""]

    def dominance(scenes):
        """The target held against every method alike: each one's worst gap to the best of all the
        others (the defaults among them)."""
        field = [DEFAULT] + list(OTHERS)

        def score(sc, k, m, name):
            made, scores, others = results[sc, k]
            return scores[name][m] if name == DEFAULT else others[name][m]

        cells = len(scenes) * len(CLASSIFIERS) * len(ks)
        lines = ["## Every method by the same target", "",
                 "Each method's worst gap at each k to the best of all the others (the defaults, the "
                 f"baselines and the peers) over the {len(scenes)} scenes and both classifiers, and in how "
                 f"many of the {cells} cells it is within half a point of them.", "",
                 f"| method | {head} | within 0.5 |", f"|---|{rule}---:|"]  # fmt: skip
        for name in field:
            g = np.array([[score(sc, k, m, name) - max(score(sc, k, m, o) for o in field if o != name)
                           for k in ks] for sc in scenes for m in CLASSIFIERS])  # fmt: skip
            lines.append(f"| {name} | " + " | ".join(f"{x:+.1f}" for x in g.min(axis=0))
                         + f" | {int((g >= -0.5).sum())} |")  # fmt: skip
        return lines + [""]

    every = [sc for scenes in sets.values() for sc in scenes]
    out = ["# Method 1 at small k", "",
           f"Made by `bench/smallk.py` (splits={args.splits}, 10 % of each class to train, seed 0, RBF SVM "
           f"and random forest; {wall / 60:.1f} min on {args.jobs} processes, scores cached by bands). "
           "Overall accuracy in points. 'defaults' is `select_bands` as it stands (spread 2, weak bands "
           "represent no cluster: below SNR min(6, max(median / 2, sqrt 2)) or of fewer than 16 levels; "
           "representatives chosen together), "
           "rebuilt in NumPy and checked equal "
           "to its levels; each idea changes what its name says (see the legend at the end). Others: "
           "even, variance, random (5 draws), ISSC, E-FDPC, OPBS, LP. The tuning scenes are "
           "quality.py's, on which the ideas were tried and their parameters picked; the held-out scenes "
           "are the same kinds drawn with other seeds (make_scene --seed 31 and 41, "
           "screening_evaluation.generated(seed=6 and 7)), looked at only to check what was picked.", "",
           FINDINGS, "", "## Summary", ""]  # fmt: skip
    for title, scenes in sets.items():
        out += summary(scenes, f"{title.capitalize()} scenes ({len(scenes)})")
    if len(sets) > 1:
        out += summary(every, f"All {len(every)} scenes")
    out += dominance(every)
    out += ["## Per scene", "", "The gap to the best baseline or peer (which, where one is ahead).", ""]
    for name in KEY + [x for x in names if x not in KEY]:
        if name not in names:
            continue
        out += [f"### {name}", "", f"| scene | classifier | {head} |", f"|---|---|{rule}"]
        for sc in every:
            for m in CLASSIFIERS:
                parts = []
                for k in ks:
                    v, best = gap(name, sc, k, m)
                    parts.append(f"{v:+.1f}" + ("" if v >= 0 else f" ({best})"))
                out.append(f"| {sc} | {m} | " + " | ".join(parts) + " |")
        out.append("")
    out += ["## Accuracies", "", "The main rules' and the other methods' overall accuracy.", ""]
    for sc in every:
        for m in CLASSIFIERS:
            out += [f"{sc}, {m}:", "", f"| method | {head} |", f"|---|{rule}"]
            for name in KEY:
                if name in names:
                    out.append(f"| {name} | " + " | ".join(f"{results[sc, k][1][name][m]:.1f}" for k in ks) + " |")
            for o in OTHERS:
                out.append(f"| {o} | " + " | ".join(f"{results[sc, k][2][o][m]:.1f}" for k in ks) + " |")
            out.append("")
    out += ["## Time", "",
            f"select_bands on fields B seed 11 ({n} bands clustered, levels 30 to 5, one thread): {select:.2f} s. "
            "Building each idea's band sets for all five k from the selection, in NumPy/SciPy (the defaults: "
            "the rebuild itself, the Ward tree and cuts included; the others: what they add to it):", "",
            "| idea | seconds |", "|---|---:|"]  # fmt: skip
    out += [f"| {name} | {t:.2f} |" for name, t in took.items()]
    out += ["", "Rounds of the best rule's joint choice there (the last one changes nothing): "
            + ", ".join(f"k={k}: {r}" for k, r in rounds.items()) + ".", "", LEGEND]
    return "\n".join(out) + "\n"


FINDINGS = (
    "Findings. The floor under the weak threshold (a band of less signal than noise, SNR below "
    "sqrt 2, is weak whatever the median) changes nothing on the tuning scenes and mends the "
    "held-out scene of crops whose bands are mostly noisy (bumps, seed 7) from k = 15 up. The joint "
    "choice of representatives (mean distance, 0.25 most central) gains most at k = 5 (+1.1 and +1.6 "
    "points on the two sets) and stays within half a point of each representative alone from k = 10 "
    "up, with a smaller worst gap at every k; both are the defaults now. Neither closes the gap "
    "everywhere: at k = 5 and 10, ISSC, LP or evenly spread bands stay ahead on some scenes by up to "
    "4.3 points.\n\n"
    "Ideas on the bands' covariance (the moments the peers work from) do not close it either. Choosing "
    "the representatives together by what the other clusters' representatives leave of a band "
    "(projection) lowers the sum of shortfalls on both sets and gains on the defaults on average "
    "at every k (on the covariance, 0.25 most central: worst gaps -4.2, -2.1, -0.8, -1.3, -0.3 and "
    "-34.6 in all on the tuning scenes against -4.3, -3.3, -1.0, -1.3, -0.3 and -39.8; -3.2, -3.6, "
    "-1.1, -1.9, -2.7 and -50.4 on the held-out ones against -3.5, -2.8, -1.0, -2.1, -2.8 and "
    "-58.4), but its worst gap at k = 10 on the held-out scenes is 0.8 points wider (one cell, "
    "fields A seed 31, SVM); among half of each cluster the sums fall further (-25.2 and -39.2 "
    "for the share of signal left, on the covariance) but the worst gap at k = 5 widens on both "
    "sets (-6.4, -3.9). Taking k of a cut at 2k greedily by the share of signal left nearly closes "
    "the gap on the tuning scenes (-2.2, -0.7, -0.3, -0.0, -0.2, -7.1 in all) and fails the "
    "held-out check: on bumps, seed 7, where most bands are noisy, it takes neighbouring noisy "
    "bands (-6.5 and -11.5 at k = 5 and 10). Blending 1 - |r| into Ward's distances, or taking "
    "the band that predicts its cluster best, does no better than the defaults. None is kept. "
    "Measured again with --splits 20 (defaults and the two projection rules above), the picture "
    "holds: on the covariance, 0.25 most central, -4.2, -2.1, -0.8, -1.3, -0.3 and -32.5 against "
    "the defaults' -4.2, -3.2, -1.1, -1.4, -0.3 and -38.1 on the tuning scenes; -3.3, -3.3, -1.1, "
    "-1.9, -2.9 and -48.8 against -3.7, -2.7, -1.0, -2.1, -3.1 and -57.3 on the held-out ones.\n\n"
    "Denoising before measuring (the distances of the cube smoothed 3 x 3 or 5 x 5, band by band, the "
    "weak flags of the real cube) helps from k = 15 up and costs at k = 5. Measured on the 5 x 5 mean "
    "throughout, it gains on the defaults on average at every k over the 16 scenes (+0.1 to +0.5) and "
    "brings the held-out worst gaps at k = 20 and 30 from -2.1 and -2.8 to -1.2 and -1.6, but its "
    "worst gap at k = 5 widens to -8.5 on the tuning scenes and -5.6 on the held-out ones; smoothing "
    "only the clustering, only the choice of representatives, or halfway does no better at k = 5 "
    "and 10. None is kept.\n\n"
    "The target held against every method alike (\"Every method by the same target\" below) is met by "
    "none: each of the published peers is itself behind another method by several points somewhere "
    "(ISSC, the best of them, by up to 5.4 at k = 5 and 3.8 at k = 30). The defaults' worst gap is "
    "the smallest of all at k = 5, 15 and 20, ISSC's at k = 10 and evenly spread bands' at k = 30; "
    "ISSC is within half a point of the best in more cells (117 of 160, the defaults 103)."
)


LEGEND = """## The ideas, exactly

d is method 1's distance matrix over the clustered bands (`Selection.distances`, diagonal 0); i, j
the bands' input indices, n the input band count; Ward's linkage merges on
W = d + spread mean(d) ((i - j) / n)^2 (mean over every entry, the diagonal included) as squared
Euclidean distances. The median SNR is the run's: over the kept bands that are not constant and
whose SNR is a number, the element at index floor(m / 2) of the m ratios sorted. A band is weak
below SNR tau or with fewer than 16 levels; strong otherwise. The defaults' tau is
min(6, max(median / 2, sqrt 2)) (`Selection.weak`; none where most bands would be weak). The clusters
at k are those of the first cut k, k + 1, ... at which k clusters hold a strong band, weak-only
clusters left out, in the order of their first bands (where fewer than k bands are strong: the
plain cut at k). Centrality of a candidate x in cluster G: mean over y in G of
1 / (d(x, y)^2 + 0.001). A cluster's candidates are its strong members (all of them where none is).

- defaults: spread 2; the representatives chosen together as "joint mean distance, 0.25 most
  central" below says (`joint_share=0.25`).
- each representative alone: each cluster represented by its candidate of largest centrality (the
  earlier band on equal scores), the defaults before the joint choice (`joint_share=0`); the
  lines below start from it.
- weak rule without the floor: tau = min(6, median / 2), the rule before the floor was added.
- weak rule with the floor sqrt 2: tau = max(sqrt 2, min(6, median / 2)), as the defaults: a
  band whose SNR, sqrt(1 + (S/N)^2), says its signal is below its noise is weak whatever the
  median (where fewer than k bands would be strong, the flags of the line above).
- weak always + ..., weak floored + ...: the idea on top of the line above's flags.
- weak below min(6 x 30/k, median/2), weak stronger + ...: at k < 30 a band is also weak below
  min(180 / k, median / 2) (where fewer than k strong bands would be left, the defaults' flags).
- joint ...: the clusters of the flags used; the representatives start as the line above's and are
  chosen again cluster by cluster (in cluster order), each the candidate of best score given the
  other clusters' current representatives R, until a round changes none (at most 20 rounds):
  - maximin: min over r in R of d(x, r);
  - blend a min / mean: (1 - a) u(log centrality) + a u(min (mean) over r in R of d(x, r)), u
    scaling a score to [0, 1] over the cluster's candidates;
  - blend a min on W: the same with the distance to R read on W;
  - product: centrality x min over r in R of d(x, r);
  - coverage: minus the sum over every clustered band b of min(d(b, x), min over r in R d(b, r));
  - min / mean distance, top s central: the candidates whose centrality is at least the
    cluster's (1 - s) quantile (linear interpolation), scored by min / mean over r in R of
    d(x, r);
  - mean distance, s most central: the ceil(s m) most central of the cluster's m candidates
    (centrality descending, the earlier band on equal centrality), scored by the mean over r in R
    of d(x, r), the more central on equal means.
- weak floored + 0.25 most central, most distant from the other clusters' bands: no rounds; among
  each cluster's ceil(m / 4) most central candidates, the one of largest mean d to the bands of the
  other clusters of the level.
- fine F k (or k + E), farthest x size^p: the clusters (weak-only ones left out) of the level
  round(F k) (or k + E), each with the defaults' representative; of these, the representative of
  the largest cluster first, then again and again the one of largest size^p x (d to the nearest
  already taken), until k.
- rep: centrality x (SNR/median)^2: the candidate of largest centrality x min(1, SNR / median
  SNR)^2.
- rep: centrality on the merged matrix: centrality computed on W in place of d.
- rep: middle place: the candidate whose input index is nearest the median index of the cluster.
- rep: medoid (least mean d): the candidate of least mean d to the cluster.
- rep: least central: the candidate of least centrality.
- rep: silhouette: the candidate of largest (b - a) / max(a, b), a its mean d to the rest of its
  cluster, b its least mean d to another cluster.
- rep: most distant from the other clusters' bands: the candidate of largest mean d to the bands
  of the other clusters.
- spread ...: the defaults with that spread at that k (20/k floored at 1; sqrt(30/k)); in "..., spread
  s", the best rule with that spread.
- Ward on ranks of d: d's off-diagonal entries replaced by their ranks, scaled to d's mean, then
  the defaults (spread and representatives on d).
- cut: split the largest: the defaults' tree cut top-down, splitting the cluster with the most
  strong members (ties: the higher merge) until k clusters hold a strong band.
- noise-floor Ward: Ward on max(0, d_ij - (nu_i + nu_j) / 2) + spread (nu_i the distance from band
  i to its nearest other band); representatives on d.

The ideas below read the clustered bands' covariance C over the pixels finite in every band
(population covariance, as the peers' moments) and its correlation r; all start from the
defaults' flags and clusters (the weak rule with the floor). The residual of a band x on a set S
of bands, on a matrix M (r or C), is M_xx - M_xS M_SS^-1 M_Sx: what least squares on S leaves of
x (M_SS with 1e-10 of its trace added on the diagonal). C is made once per scene, before the
ideas, and is not in the times above.

- rep: best linear predictor of its cluster (sum r^2): each cluster's candidate of largest sum
  over its members y of r(x, y)^2, alone.
- joint mean distance, 0.25 best predictors: the joint choice (rounds as above, mean d to the
  other representatives R) among the ceil(m / 4) candidates of largest sum of r^2 to the members,
  starting from the line above's representatives.
- joint projection, s most central (on the covariance): the joint choice among the ceil(s m) most
  central candidates, each round each cluster taking the one of largest residual on R (on r; on C),
  the more central on equal residuals.
- joint mean distance x projection, 0.25 most central: the same, scored by the mean d to R times
  the residual on R (on r).
- fine F k, greedy projection (, one per cluster): the clusters (weak-only ones left out) of the
  level round(F k) (at most the strong bands' count), each with method 1's representative; of these the one of the largest cluster
  first, then again and again the one of largest residual on those taken (on r), until k. One per
  cluster: only from the clusters at k not yet represented, so that each keeps one.
- signal projection: the same with noise taken out. A band's noise variance is C_xx / SNR^2 (its
  SNR being sqrt(1 + (S/N)^2); none where the SNR is below 1 or not a number) and its signal
  variance s_x = C_xx less that; what R leaves of x's signal is s_x - C_xR C_RR^-1 C_Rx (C_RR
  with the noise of R in it), scored as a share of s_x ("on the covariance": as it is; "in
  correlation units": over C_xx, which is the residual on r less 1 / SNR^2; "x nearest distance":
  that, floored at 0, times the least d from x to the bands taken).
- fine 2k, greedy projection of the signal on the signal: the greedy choice by the residual of x
  on the bands taken on the signal covariance (C with the noise variances taken off its
  diagonal), as a share of s_x: the noise of the bands taken counts for nothing. (Tried after
  seeing the held-out scenes: the bands of little signal in bumps, seed 7 looked left by the
  others only through their noise.) "Fine 2k,
  greedy signal projection": the greedy choice above by that share.
- joint mean distance on W, 0.25 most central: the defaults' joint choice with the mean distance
  to R read on W (d plus the spread's term for the bands' places).
- Ward on d blended a with 1 - |r|: Ward (with the spread) on (1 - a) d + a (mean d / mean c) c,
  c = 1 - |r| (diagonal 0); the defaults' joint choice on d.

Denoising before measuring. d_s is method 1's distance matrix measured by `select_bands` on the cube
smoothed band by band with an s x s mean (`scipy.ndimage.uniform_filter`, reflected at the edges),
over the same clustered bands (the others excluded, no screen); the strong flags are always those
of the real cube (the weak rule with the floor), since smoothing takes noise off every band.

- distances of the cube smoothed s x s: the defaults (spread, weak-only clusters left out, the
  joint choice) with d_s in place of d throughout.
- Ward on the cube smoothed s x s, representatives on d: the clusters of d_s, the joint choice
  on d.
- representatives on the cube smoothed s x s: the clusters of d, the joint choice on d_s.
- distances halfway to the cube smoothed s x s: the defaults on (d + d_s) / 2.
"""


if __name__ == "__main__":
    main()
