"""How good are the selections? Both methods with select_bands' defaults against the baselines and
the published peers (ISSC, E-FDPC, OPBS, LP), by corvane.evaluate on labelled scenes: overall
accuracy of an RBF SVM (standardised) and of a random forest, 10 % of each class to train, seeded
stratified splits, k = 5, 10, 15, 20, 30. Then prototypes of changes to method 1 that keep weak
bands from taking clusters of their own, and screens for method 2, on the same pixels and splits.

Usage: quality.py --tools BUILD/tools [--data DATA_DIR] [--out bench/QUALITY.md] [--csv OUT.csv]
                  [--splits 5] [--jobs 4]

Scenes: Salinas-A with its labels (when DATA_DIR/data/salinas_a is there); three kinds of
make_scene --fields scene (fields of classes with spectra of their own, over smooth mixtures of
materials), two with weak bands (noisy ends, two water-absorption dips) and one without, each
drawn with two seeds; and screening_evaluation.py's scene (crops of similar spectra, 24 bands
drowned in noise, where most bands look like noise to the signal-to-noise estimate). Run with
Debian's /usr/bin/python3 and the built package on PYTHONPATH; at most --jobs processes, one core
each.
"""

import argparse
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

KS = [5, 10, 15, 20, 30]
CLASSIFIERS = ["svm", "forest"]
PEERS = ["issc", "efdpc", "opbs", "lp"]
SIMPLE = ["even", "variance", "random"]
# A band below this signal-to-noise ratio is weak (the screen's 3 leaves many just above it),
# or below half the scene's median ratio where that is lower (a scene noisy throughout).
WEAK = 6.0

KINDS = {
    "A (ends, gaps)": "--bands 160 --width 96 --height 96 --materials 5 --classes 8 --fields 24 "
    "--noisy-ends 12 --water-gaps 2 --noise 30",
    "B (ends, gaps)": "--bands 200 --width 100 --height 100 --materials 6 --classes 12 --fields 36 "
    "--noisy-ends 10 --water-gaps 2 --noise 40",
    "C (clean)": "--bands 120 --width 96 --height 96 --materials 4 --classes 6 --fields 18 --noise 30",
}
SEEDS = {"A (ends, gaps)": (7, 17), "B (ends, gaps)": (11, 21), "C (clean)": (3, 13)}
MAKE_SCENE = {f"fields {kind}, seed {seed}": f"{KINDS[kind]} --seed {seed}" for kind in KINDS for seed in SEEDS[kind]}


def read_pgm(path):
    data = pathlib.Path(path).read_bytes()
    head = re.match(rb"P5\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(head.group(1)), int(head.group(2))
    return np.frombuffer(data[head.end():], dtype=np.uint8).reshape(height, width)


def load(scene, args):
    """(cube rows x columns x bands, labels)."""
    if scene == "salinas_a":
        from osgeo import gdal

        folder = pathlib.Path(args.data) / "data" / "salinas_a"
        cube = gdal.Open(str(folder / "salinas_a.raw")).ReadAsArray()
        labels = gdal.Open(str(folder / "salinas_a_gt.raw")).ReadAsArray()
        return np.moveaxis(cube, 0, -1), labels
    if scene in MAKE_SCENE:
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([str(pathlib.Path(args.tools) / "make_scene"), folder, *MAKE_SCENE[scene].split()], check=True)
            bands = sorted(pathlib.Path(folder).glob("band_*.pgm"))
            return np.stack([read_pgm(b) for b in bands], axis=-1), read_pgm(pathlib.Path(folder) / "classes.pgm")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import screening_evaluation

    return screening_evaluation.generated()


# ------------------------------------------------------- method 1 prototypes


def representative(d, members, allowed=None):
    """Method 1's rule: the member of largest mean 1 / (d^2 + 0.001) to the cluster, among `allowed`."""
    candidates = members if allowed is None or not allowed[members].any() else members[allowed[members]]
    score = (1.0 / (d[np.ix_(candidates, members)] ** 2 + 0.001)).mean(axis=1)
    return candidates[np.argmax(score)]


def clusters_at(tree, k):
    from scipy.cluster.hierarchy import cut_tree

    labels = cut_tree(tree, n_clusters=k).ravel()
    return [np.flatnonzero(labels == c) for c in range(k)]


def ward_tree(d, power=0.5, method="ward"):
    """Ward's linkage as method 1 runs it, on d^power as Euclidean distances (method 1: its
    distances are squared Euclidean ones, power 0.5)."""
    from scipy.cluster.hierarchy import linkage
    from scipy.spatial.distance import squareform

    return linkage(squareform(np.clip(d, 0, None) ** power, checks=False), method)


def weak_dropped(clusters_of, d, strong, k):
    """Clusters of weak bands alone do not count: take the clusters of the first level (k, k + 1,
    ...) at which k of them hold a strong band, each represented by one of its strong bands.
    `clusters_of(level)` gives a level's clusters."""
    for level in range(k, len(d) + 1):
        groups = [g for g in clusters_of(level) if strong[g].any()]
        if len(groups) >= k:
            return [representative(d, g, strong) for g in groups]
    raise ValueError(f"fewer than {k} strong bands")


def weighted_ward(d, weight):
    """Ward's merge cost with a mass per band: w_a w_b / (w_a + w_b) x d for two bands (d being
    squared distances), and the Lance-Williams update with the masses in place of the sizes; a
    light band joins its nearest neighbour almost for free. Returns level -> its clusters."""
    n = len(d)
    w = weight.astype(float).copy()
    cost = (np.outer(w, w) / (w[:, None] + w[None, :])) * d
    np.fill_diagonal(cost, np.inf)
    members = [[i] for i in range(n)]
    alive = np.ones(n, bool)
    levels = {n: [np.array([i]) for i in range(n)]}
    for level in range(n - 1, 0, -1):
        masked = np.where(np.outer(alive, alive), cost, np.inf)
        a, b = np.unravel_index(np.argmin(masked), masked.shape)
        a, b = min(a, b), max(a, b)
        wa, wb = w[a], w[b]
        new = ((wa + w) * cost[a] + (wb + w) * cost[b] - w * cost[a, b]) / (wa + wb + w)
        cost[a, :], cost[:, a] = new, new
        cost[a, a] = np.inf
        w[a] = wa + wb
        alive[b] = False
        cost[b, :], cost[:, b] = np.inf, np.inf
        members[a] += members[b]
        levels[level] = [np.array(sorted(members[i])) for i in np.flatnonzero(alive)]
    return levels


def contiguous_ward(d, k):
    """Ward's merges (the same costs as method 1's) between neighbouring clusters in band order
    only, so that every cluster is a run of adjacent bands. Returns the k clusters."""
    n = len(d)
    cost = d / 2.0
    size = np.ones(n)
    runs = [[i] for i in range(n)]  # alive clusters in band order
    ids = list(range(n))
    while len(runs) > k:
        i = min(range(len(runs) - 1), key=lambda i: cost[ids[i], ids[i + 1]])
        a, b = ids[i], ids[i + 1]
        na, nb = size[a], size[b]
        new = ((na + size) * cost[a] + (nb + size) * cost[b] - size * cost[a, b]) / (na + nb + size)
        cost[a, :], cost[:, a] = new, new
        size[a] = na + nb
        runs[i] += runs.pop(i + 1)
        ids.pop(i + 1)
    return [np.array(r) for r in runs]


def noise_floor(d):
    """The distances less the mean of the two bands' distances to their nearest other band, which
    is what noise alone puts between two bands of the same signal."""
    nearest = np.where(np.eye(len(d), dtype=bool), np.inf, d).min(axis=1)
    out = np.clip(d - 0.5 * (nearest[:, None] + nearest[None, :]), 0.0, None)
    np.fill_diagonal(out, 0.0)
    return out


def medoid_polish(d, reps, allowed=None, rounds=50):
    """k-medoids from the given representatives: each band joins its nearest representative by d,
    each group takes its representative by method 1's rule, until nothing changes."""
    reps = list(reps)
    for _ in range(rounds):
        nearest = np.argmin(d[:, reps], axis=1)
        new = [representative(d, np.flatnonzero(nearest == i), allowed) if (nearest == i).any() else r
               for i, r in enumerate(reps)]  # fmt: skip
        if new == reps:
            break
        reps = new
    return reps


def prototypes(cube, k, s1, s2, snr):
    """name -> bands (input indices) at k for each change measured."""
    import corvane

    d = s1.distances.astype(np.float64)
    np.fill_diagonal(d, 0.0)
    bands = s1.clustered
    # Where most bands look like noise to the estimate, the default screen stands back.
    back = np.median(snr) < 6
    weak = min(WEAK, 0.5 * np.median(snr))
    strong = snr[bands] >= weak
    quality = np.clip(snr[bands] / weak, 0.05, 1.0)
    relative = np.clip(snr[bands] / np.median(snr), 0.0, 1.0) ** 2
    # The bands' positions as one more feature: Ward's squared distances plus lambda ((i - j) / n)^2.
    position = ((bands[:, None] - bands[None, :]) / float(len(snr))) ** 2
    tree = s1.linkage
    reps = lambda clusters: bands[[representative(d, g) for g in clusters]]
    out = {}
    # Weak bands.
    out["m1: weak clusters dropped"] = bands[weak_dropped(lambda level: clusters_at(tree, level), d, strong, k)]
    out["m1: Ward mass = quality^2"] = bands[[representative(d, g, strong) for g in weighted_ward(d, quality**2)[k]]]
    out["m1: screen at SNR 6"] = corvane.select_bands(cube, k, screen_noisy=False if back else WEAK, band_axis=-1).bands
    out["m1: screen never stands back"] = corvane.select_bands(cube, k, screen_noisy=True, band_axis=-1).bands
    # Spread.
    trees = {share: ward_tree(d + share * d.mean() * position) for share in (0.5, 2.0, 8.0)}
    for share, t in trees.items():
        out[f"m1: position {share:g}"] = reps(clusters_at(t, k))
    massive = weighted_ward(d, relative)
    out["m1: Ward mass = (SNR/median)^2"] = reps(massive[k])
    out["m1: contiguous Ward"] = reps(contiguous_ward(d, k))
    out["m1: noise-floor distances"] = reps(clusters_at(ward_tree(noise_floor(d)), k))
    out["m1: medoid polish"] = bands[medoid_polish(d, [representative(d, g) for g in clusters_at(tree, k)])]
    # Both.
    for share in (2.0, 8.0):
        out[f"m1: position {share:g} + weak dropped"] = bands[
            weak_dropped(lambda level: clusters_at(trees[share], level), d, strong, k)]  # fmt: skip
    out["m1: mass (SNR/median)^2 + weak dropped"] = bands[weak_dropped(lambda level: massive[level], d, strong, k)]
    both = weighted_ward(d + 2.0 * d.mean() * position, relative)
    out["m1: position 2 + mass + weak dropped"] = bands[weak_dropped(lambda level: both[level], d, strong, k)]
    # Method 2.
    few = [b for b in range(cube.shape[-1]) if s2.distinct_levels[b] < 16]
    out["m2: screen < 16 levels"] = corvane.select_bands(cube, k, method="kl", exclude=few, band_axis=-1).bands
    out["m2: screen (SNR 3, 16 levels)"] = corvane.select_bands(cube, k, method="kl", screen_noisy=not back, band_axis=-1).bands
    for name, v in out.items():
        assert len(v) == k, (name, len(v), k)
    return {name: sorted(int(b) for b in v) for name, v in out.items()}


LEGEND = """## The prototypes, exactly

d is method 1's distance matrix over the bands it clustered (`Selection.distances`), which its Ward
linkage treats as squared Euclidean distances; the representative of a cluster is method 1's: the
member of largest mean 1 / (d^2 + 0.001) to the cluster's members. A band is weak below
tau = min(6, median SNR / 2) (SNR of every band as `Selection.snr` reads it); strong otherwise.

- m1: weak clusters dropped: cut method 1's tree at k, k + 1, ... until k clusters hold a strong
  band; those k clusters, each represented by its strong members only; clusters of weak bands
  alone are left out.
- m1: Ward mass = quality^2: Ward's merges with a mass per band, q^2 with q = clip(SNR / tau,
  0.05, 1) (merge cost w_a w_b / (w_a + w_b) d, Lance-Williams with the masses for the sizes);
  strong representatives.
- m1: Ward mass = (SNR/median)^2: the same with mass min(1, SNR / median SNR)^2; representative
  by the rule over every member.
- m1: screen at SNR 6: `select_bands(screen_noisy=6)` (no screen where the default stands back).
- m1: screen never stands back: `select_bands(screen_noisy=True)`, which screens even where most
  bands look like noise (the default stands back below a median SNR of 6).
- m1: position L: Ward on d + L mean(d) ((i - j) / n)^2, i and j the bands' input indices and n
  the input bands, as if the band's position were one more feature.
- m1: position L + weak dropped: that tree, cut as in "weak clusters dropped".
- m1: contiguous Ward: Ward's costs, merging only clusters next to each other in band order.
- m1: noise-floor distances: Ward on max(0, d_ij - (nu_i + nu_j) / 2), nu_i the distance from
  band i to its nearest other band.
- m1: medoid polish: k-medoids from method 1's representatives (each band joins its nearest
  representative by d; each group takes the rule's representative) until nothing changes.
- m1: mass (SNR/median)^2 + weak dropped, position 2 + mass + weak dropped: the combinations.
- m2: screen < 16 levels: method 2 with the bands of fewer than 16 levels excluded.
- m2: screen (SNR 3, 16 levels): `select_bands(method="kl", screen_noisy=True)` (none where the
  default would stand back).
"""


# ----------------------------------------------------------------- one job


VARIANTS_LEGEND = """## The variants

Each is `select_bands` with one default changed: `spread=` the weight of a band's place in the
spectrum (Ward's merge on d + spread * mean(d) * ((i - j) / n)^2, i and j the bands' indices, n the
band count; 0: the distances alone); "no weak rule": `weak_snr=0` (weak bands still flagged);
"earlier default": `spread=0, weak_snr=0, joint_share=0` (method 1 with its screen only, as before
the steering); "each representative alone": `joint_share=0` (each cluster's most central band);
"joint 0.25": `joint_share=0.25` (method 2);
"Corvane's clustering": `options=Options.plain()` (no screen either); "m2: screen": method 2 with the
screen for low signal where method 1's default would screen (`screen_noisy=True` unless the median
SNR is below 6).
"""


def variants(cube, k, snr):
    """name -> bands at k for the steering options measured against the defaults, through
    select_bands itself."""
    import corvane

    back = np.median(snr) < 6  # where the default screen stands back
    runs = {
        "m1: spread 0": dict(spread=0),
        "m1: spread 1": dict(spread=1),
        "m1: spread 4": dict(spread=4),
        "m1: no weak rule": dict(weak_snr=0),
        "m1: each representative alone": dict(joint_share=0),
        "m1: earlier default (screen only)": dict(spread=0, weak_snr=0, joint_share=0),
        "m1: Corvane's clustering": dict(options=corvane.Options.plain()),
        "m2: spread 0": dict(method="kl", spread=0),
        "m2: spread 2": dict(method="kl", spread=2),
        "m2: spread 4": dict(method="kl", spread=4),
        "m2: spread 16": dict(method="kl", spread=16),
        "m2: no weak rule": dict(method="kl", weak_snr=0),
        "m2: joint 0.25": dict(method="kl", joint_share=0.25),
        "m2: earlier default": dict(method="kl", spread=0, weak_snr=0),
        "m2: screen": dict(method="kl", screen_noisy=not back),
    }
    return {name: sorted(int(b) for b in corvane.select_bands(cube, k, workers=1, band_axis=-1, **o).bands)
            for name, o in runs.items()}  # fmt: skip


def select_levels(cube, **options):
    """select_bands over every level measured, its warnings (a screen standing back, weak bands
    chosen) kept quiet: the tables say what they would."""
    import warnings

    import corvane

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", UserWarning)
        return corvane.select_bands(cube, min(KS), levels_from=max(KS), workers=1, band_axis=-1, **options)


def job(scene, k, args):
    """Every method's rows at one k of one scene: (rows, chosen bands, SNR of the bands, seconds)."""
    import warnings

    import corvane

    start = time.time()
    cube, labels = load(scene, args)
    s1 = select_levels(cube)
    s2 = select_levels(cube, method="kl")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", UserWarning)
        # The ratios of every band: the method-2 run, which screens nothing, reads them all.
        snr = s2.snr
        named = {"method 1": s1.levels[k].tolist(), "method 2": s2.levels[k].tolist()}
        named.update(variants(cube, k, snr))
        if args.prototypes:
            plain = select_levels(cube, spread=0, weak_snr=0, joint_share=0)
            named.update(prototypes(cube, k, plain, s2, snr))
    baselines = SIMPLE + PEERS + (["all"] if k == min(KS) else [])
    result = corvane.evaluate(cube, named, labels, k=k, baselines=baselines, classifiers=CLASSIFIERS,
                              splits=args.splits, draws=5, seed=0, n_jobs=1, workers=1, band_axis=-1)  # fmt: skip
    rows = [dict(r, scene=scene) for r in result]
    chosen = {r["method"]: r["bands"] for r in result if r["bands"] is not None}
    return rows, chosen, snr, time.time() - start


# ------------------------------------------------------------------ report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, help="the folder with make_scene")
    parser.add_argument("--data", help="the folder with data/salinas_a")
    parser.add_argument("--out")
    parser.add_argument("--csv")
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--prototypes", action="store_true",
                        help="also the first prototypes of method-1 changes, on the distances alone")
    args = parser.parse_args()
    scenes = list(MAKE_SCENE) + ["bumps (noisy ends)"]
    if args.data and (pathlib.Path(args.data) / "data" / "salinas_a" / "salinas_a_gt.raw").exists():
        scenes.insert(0, "salinas_a")
    started = time.time()
    rows, chosen, snr, seconds = [], {}, {}, 0.0
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(job, s, k, args): (s, k) for s in scenes for k in KS}
        for future in concurrent.futures.as_completed(futures):
            scene, k = futures[future]
            r, c, ratio, took = future.result()
            rows += r
            chosen[scene, k] = c
            snr[scene] = ratio
            seconds += took
            print(f"{scene} k={k}: {took:.0f} s", file=sys.stderr)
    wall = time.time() - started
    text = report(rows, chosen, snr, scenes, args, wall, seconds)
    print(text)
    if args.out:
        pathlib.Path(args.out).write_text(text)
    if args.csv:
        import csv

        with open(args.csv, "w", newline="") as f:
            fields = ["scene", "method", "k", "metric", "bands", "oa", "oa_std", "aa", "kappa", "nrmse"]
            writer = csv.DictWriter(f, fields, extrasaction="ignore", lineterminator="\n")
            writer.writeheader()
            for r in sorted(rows, key=lambda r: (scenes.index(r["scene"]), r["k"], r["method"], r["metric"])):
                r = dict(r, bands=" ".join(map(str, r["bands"])) if r["bands"] else "")
                writer.writerow({f: (f"{r[f]:.5f}" if isinstance(r.get(f), float) else r.get(f)) for f in fields})


def oa_table(rows, scene, metric):
    return {(r["method"], r["k"]): 100 * r["oa"] for r in rows
            if r["scene"] == scene and r["metric"] == metric and r.get("oa") is not None}  # fmt: skip


def report(rows, chosen, snr, scenes, args, wall, seconds):
    others = SIMPLE + PEERS
    mine = ["method 1", "method 2"]
    variants = sorted({r["method"] for r in rows if r["method"].startswith(("m1:", "m2:"))})
    out = ["# Selection quality against baselines and published methods", "",
           f"Made by `bench/quality.py` (splits={args.splits}, 10 % of each class to train, seed 0; "
           f"{wall / 60:.1f} min on {args.jobs} processes, {seconds / 60:.1f} min of work). Overall accuracy "
           "in %, mean over the splits (random: over 5 draws). method 1 and method 2 are "
           "`select_bands` with its defaults: both with the weak-band rule (a band below SNR min(6, "
           "max(median / 2, sqrt 2)) or of fewer than 16 levels represents no cluster) and the spread (2 for method 1, "
           "8 for method 2); method 1 also screens bands below SNR 3 or of fewer than 16 levels, unless "
           "most bands look like noise. m1: and m2: rows change one of those defaults. Peers: "
           "`corvane.peers` (ISSC, E-FDPC, OPBS, LP).", ""]  # fmt: skip
    header = "| method | " + " | ".join(f"k={k}" for k in KS) + " |"
    rule = "|---|" + "---:|" * len(KS)
    lead_lines = ["## Method 1 against the best other method", "",
                  "Method 1's accuracy minus the best of the baselines and peers at each k (points; "
                  "negative: another method is ahead, and which).", "",
                  "| scene | classifier | " + " | ".join(f"k={k}" for k in KS) + " |",
                  "|---|---|" + "---:|" * len(KS)]  # fmt: skip
    variant_lines = {}
    for scene in scenes:
        out += [f"## {scene}", ""]
        for metric in CLASSIFIERS:
            table = oa_table(rows, scene, metric)
            out += [f"{'RBF SVM' if metric == 'svm' else 'Random forest'}:", "", header, rule]
            for method in mine + others + variants:
                out.append(f"| {method} | " + " | ".join(f"{table.get((method, k), float('nan')):.1f}" for k in KS) + " |")
            every = [v for (m, _), v in table.items() if m == "all bands"]
            if every:
                out.append(f"| all bands | {every[0]:.1f} |" + " |" * (len(KS) - 1))
            out.append("")
            cells = []
            for k in KS:
                best = max(others, key=lambda m: table.get((m, k), -1))
                gap = table[("method 1", k)] - table[(best, k)]
                cells.append(f"{gap:+.1f}" + ("" if gap >= 0 else f" ({best})"))
            lead_lines.append(f"| {scene} | {metric} | " + " | ".join(cells) + " |")
            for v in variants:
                base = "method 1" if v.startswith("m1:") else "method 2"
                best = [max(table[(m, k)] for m in others) for k in KS]
                variant_lines.setdefault(v, []).append(
                    (scene, metric, [table[(v, k)] - table[(base, k)] for k in KS],
                     [table[(v, k)] - b for k, b in zip(KS, best)],
                     [table[("method 1", k)] - b for k, b in zip(KS, best)],
                     [table[("method 2", k)] - b for k, b in zip(KS, best)]))  # fmt: skip
        ratio = snr[scene]
        weak = {m: [sum(ratio[b] < WEAK for b in chosen[scene, k].get(m, [])) for k in KS]
                for m in mine + PEERS + ["even"] + [v for v in variants if v.startswith("m1:")]}  # fmt: skip
        out += [f"Chosen bands with SNR below {WEAK:g} (of k):", "", header, rule]
        out += [f"| {m} | " + " | ".join(str(c) for c in counts) + " |" for m, counts in weak.items()]
        out += [f"", f"Bands of the scene with SNR below {WEAK:g}: {int((ratio < WEAK).sum())} of {len(ratio)}; "
                f"below 3: {int((ratio < 3).sum())}.", ""]  # fmt: skip
    out += lead_lines + [""]
    out += ["## Variants: change against the defaults they change", "",
            "Points of overall accuracy against the defaults (method 1 for m1:, method 2 for m2:), "
            "mean over the scenes and both classifiers at each k, and the worst case.", "",
            "| change | " + " | ".join(f"k={k}" for k in KS) + " | worst |",
            "|---|" + "---:|" * len(KS) + "---:|"]  # fmt: skip
    for v, entries in variant_lines.items():
        delta = np.array([e[2] for e in entries])
        out.append(f"| {v} | " + " | ".join(f"{x:+.1f}" for x in delta.mean(axis=0)) + f" | {delta.min():+.1f} |")
    cells = len(scenes) * len(CLASSIFIERS)
    out += ["", "## Against the best baseline or peer", "",
            "The worst gap at each k to the best of the baselines and peers over the scenes and both "
            "classifiers (points; the target is no gap beyond -0.5), and in how many of the "
            f"{cells * len(KS)} (scene, classifier, k) cells the gap is within 0.5.", "",
            "| method | " + " | ".join(f"k={k}" for k in KS) + " | within 0.5 |",
            "|---|" + "---:|" * len(KS) + "---:|"]  # fmt: skip
    first = next(iter(variant_lines.values()))
    behind_today = np.array([[table_gap for table_gap in e[4]] for e in first])
    rows_ = [("method 1", behind_today)] + [(v, np.array([e[3] for e in entries]))
                                            for v, entries in variant_lines.items() if v.startswith("m1:")]  # fmt: skip
    rows_ += [("method 2", np.array([e[5] for e in first]))]
    rows_ += [(v, np.array([e[3] for e in entries])) for v, entries in variant_lines.items() if v.startswith("m2:")]
    for v, behind in rows_:
        out.append(f"| {v} | " + " | ".join(f"{x:+.1f}" for x in behind.min(axis=0))
                   + f" | {int((behind >= -0.5).sum())} |")  # fmt: skip
    out.append("")
    legend = VARIANTS_LEGEND + ("\n" + LEGEND if args.prototypes else "")
    return "\n".join(out) + "\n\n" + legend


if __name__ == "__main__":
    main()
