"""Method 2 against evenly spread bands: its representatives as they stand (each cluster's most
central band on the divergences d) and two other rules, on the clusters select_bands' defaults make
(spread 8, weak-only clusters left out), on smallk.py's tuning and held-out scenes.

Usage: method2.py --tools BUILD/tools [--data DATA_DIR] [--out bench/METHOD2.md] [--splits 10] [--jobs 4]

The clusters are rebuilt in NumPy/SciPy from the selection's distances (smallk.py's pieces) and the
defaults' representatives checked equal to select_bands' own levels at every scene and k; scored by
corvane.evaluate as quality.py scores (RBF SVM and random forest, 10 % of each class to train, seeded
splits).
"""

import argparse
import concurrent.futures
import os
import pathlib
import sys
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quality  # noqa: E402
import smallk  # noqa: E402

KS = quality.KS
RULES = {
    "defaults": "each cluster's most central band on d (select_bands, method 2)",
    "central on W": "the most central on the matrix Ward merges on, d + spread mean(d) ((i - j) / n)^2",
    "middle place": "the band nearest the middle of the cluster's span of bands",
}


def representatives(s, groups, rule):
    if rule == "defaults":
        return [smallk.representative(s.d, g, s.strong) for g in groups]
    if rule == "central on W":
        w = s.merged_on()
        return [smallk.representative(w, g, s.strong) for g in groups]
    reps = []
    for g in groups:
        c = smallk.candidates_of(g, s.strong)
        reps.append(c[np.argmin(np.abs(s.bands[c] - np.median(s.bands[g])))])
    return reps


def job(scene, args):
    import corvane

    cube, labels = smallk.load(scene, args)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sel = corvane.select_bands(cube, min(KS), method="kl", levels_from=max(KS), workers=1, band_axis=-1)
    s = smallk.Scene(sel)
    tree = smallk.ward(s.merged_on())
    scores = {}
    for k in KS:
        groups = smallk.default_clusters(s, k, tree)
        named = {rule: sorted(int(s.bands[r]) for r in representatives(s, groups, rule)) for rule in RULES}
        assert named["defaults"] == sorted(sel.levels[k].tolist()), (scene, k)
        result = corvane.evaluate(cube, named, labels, k=k, baselines=["even"], classifiers=quality.CLASSIFIERS,
                                  splits=args.splits, seed=0, n_jobs=1, workers=1, band_axis=-1,
                                  reconstruction=False)  # fmt: skip
        for r in result:
            if r.get("oa") is not None:
                scores[r["method"], k, r["metric"]] = 100 * r["oa"]
    return scene, scores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--data")
    parser.add_argument("--out")
    parser.add_argument("--splits", type=int, default=10)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    tuning = [s for s in quality.MAKE_SCENE if s not in smallk.HELD_OUT] + ["bumps (noisy ends)"]
    if args.data and (pathlib.Path(args.data) / "data" / "salinas_a" / "salinas_a_gt.raw").exists():
        tuning.insert(0, "salinas_a")
    scenes = tuning + list(smallk.HELD_OUT) + list(smallk.BUMPS_HELD_OUT)
    started = time.time()
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        results = dict(pool.map(job, scenes, [args] * len(scenes)))
    wall = time.time() - started
    head = " | ".join(f"k={k}" for k in KS)
    rule = "---:|" * len(KS)
    out = ["# Method 2 against evenly spread bands", "",
           f"Made by `bench/method2.py` (splits={args.splits}, 10 % of each class to train, seed 0, RBF SVM and "
           f"random forest; {wall / 60:.1f} min on {args.jobs} processes) on {len(scenes)} scenes: smallk.py's "
           "tuning and held-out ones. Points of overall accuracy: each rule's minus evenly spread bands', "
           "over the scenes and both classifiers. The rules keep method 2's clusters and change only which "
           "band represents each:", ""]  # fmt: skip
    out += [f"- {name}: {text}." for name, text in RULES.items()]
    gaps = {name: np.array([[results[sc][name, k, m] - results[sc]["even", k, m] for k in KS]
                            for sc in scenes for m in quality.CLASSIFIERS]) for name in RULES}  # fmt: skip
    cells = len(scenes) * len(quality.CLASSIFIERS) * len(KS)
    out += ["", "## Summary", "", f"The mean and the worst cell at each k, and the cells (of {cells}) more than "
            "half a point behind evenly spread bands.", "",
            f"| rule | mean {head} | worst {head} | behind |", f"|---|{rule}{rule}---:|"]  # fmt: skip
    for name, g in gaps.items():
        out.append(f"| {name} | " + " | ".join(f"{x:+.2f}" for x in g.mean(axis=0)) + " | "
                   + " | ".join(f"{x:+.1f}" for x in g.min(axis=0)) + f" | {int((g < -0.5).sum())} |")  # fmt: skip
    out += ["", "## Per scene", "", f"| scene | classifier | rule | {head} |", f"|---|---|---|{rule}"]
    for sc in scenes:
        for m in quality.CLASSIFIERS:
            for name in RULES:
                out.append(f"| {sc} | {m} | {name} | "
                           + " | ".join(f"{results[sc][name, k, m] - results[sc]['even', k, m]:+.1f}" for k in KS)
                           + " |")  # fmt: skip
    text = "\n".join(out) + "\n"
    print(text)
    if args.out:
        pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
