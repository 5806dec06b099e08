"""Does leaving out noisy bands help the selection? Overall accuracy of an RBF SVM on the
chosen bands, with and without the screen, both methods, k = 5 to 30.

Usage: screening_evaluation.py --data DATA_DIR [--out TABLE.md]

Scenes: salinas_a with its label map (easy: all bands reach about 99 %), and a generated
scene of fields, each of a class with a spectrum of its own, whose first and last 12 bands
are drowned in noise, as the ends of the spectrum and the water-absorption bands are in
real sensors. (make_scene's class maps are drawn pixel by pixel, with no fields: a band
that depends on them looks like noise to any estimate from neighbouring pixels.) Run with
Debian's /usr/bin/python3 and the built package on PYTHONPATH.
"""

import argparse
import pathlib
import re

import numpy as np

import corvane

KS = [5, 10, 15, 20, 25, 30]


def read_pgm(path):
    data = path.read_bytes()
    head = re.match(rb"P5\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(head.group(1)), int(head.group(2))
    return np.frombuffer(data[head.end():], dtype=np.uint8).reshape(height, width)


def salinas(data):
    from osgeo import gdal

    folder = pathlib.Path(data) / "salinas_a"
    cube = gdal.Open(str(folder / "salinas_a.raw")).ReadAsArray()
    labels = gdal.Open(str(folder / "salinas_a_gt.raw")).ReadAsArray()
    return np.moveaxis(cube, 0, -1), labels


def generated(seed=5, bands=120, size=96, classes=8):
    """Fields of eight crops, each with a spectrum of its own that differs little from the
    others, the first and last 12 bands drowned in noise."""
    rng = np.random.default_rng(seed)
    # Fields: the nearest of 14 random centres, each centre of a random class.
    centres = rng.uniform(0, size, (14, 2))
    owner = rng.integers(1, classes + 1, len(centres))
    y, x = np.mgrid[0:size, 0:size]
    nearest = np.argmin((y[..., None] - centres[:, 0]) ** 2 + (x[..., None] - centres[:, 1]) ** 2, axis=-1)
    labels = owner[nearest]
    # Each class a smooth spectrum: a few broad bumps over the bands.
    wl = np.linspace(0, 1, bands)
    def bumps(count, height):
        return sum(rng.uniform(0.2, 1) * height * np.exp(-((wl - rng.uniform()) / rng.uniform(0.03, 0.2)) ** 2)
                   for _ in range(count))

    base = bumps(4, 1.0)
    spectra = np.stack([base + bumps(2, 0.06) for _ in range(classes)])
    texture = 1 + 0.15 * np.sin(x / 7.0 + rng.uniform(0, 6)) * np.cos(y / 9.0)
    cube = 1000 * spectra[labels - 1] * texture[..., None] + rng.normal(0, 15, (size, size, bands))
    for b in list(range(12)) + list(range(bands - 12, bands)):
        band = cube[..., b]
        cube[..., b] = 0.1 * band + rng.normal(0, 2 * band.std() + 1, band.shape)
    return cube, labels


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()
    lines = ["| scene | method | screen | " + " | ".join(f"k={k}" for k in KS) + " |",
             "|---|---|---|" + "---:|" * len(KS)]
    for name, (cube, labels) in (("salinas_a", salinas(args.data)),
                                 ("generated, noisy ends", generated())):
        even = None
        for method in ("mi", "kl"):
            for screen in (False, True):
                s = corvane.select_bands(cube, KS[0], method=method, levels_from=KS[-1], screen_noisy=screen,
                                         band_axis=-1)
                result = corvane.evaluate(cube, {"selection": s}, labels=labels, k=KS, classifiers=["svm"],
                                          baselines=["even"], splits=5, reconstruction=False)
                oa = {r["k"]: r["oa"] for r in result.where(method="selection", metric="svm")}
                even = {r["k"]: r["oa"] for r in result.where(method="even", metric="svm")}
                left = len(s.excluded)
                lines.append(f"| {name} | {method} | {'on (' + str(left) + ' left out)' if screen else 'off'} | "
                             + " | ".join(f"{100 * oa[k]:.1f}" for k in KS) + " |")
        lines.append(f"| {name} | even spread | off | " + " | ".join(f"{100 * even[k]:.1f}" for k in KS) + " |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        pathlib.Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
