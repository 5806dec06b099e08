"""select_bands from Python against the Corvane program on the same band files.

Usage: python_bench.py --out MD --corvane EXE --work DIR NAME=FOLDER...

Each FOLDER holds one 8-bit PGM per band. Corvane reads them and writes its
position files; select_bands gets the same bands as one uint8 array, already
in memory. Best of five, turns taken in alternation. Run with Debian's
/usr/bin/python3 and the built package on PYTHONPATH.
"""

import argparse
import pathlib
import re
import subprocess
import time

import numpy as np

import corvane

LEVELS = (20, 10)


def read_pgm(path):
    data = path.read_bytes()
    head = re.match(rb"P5\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(head.group(1)), int(head.group(2))
    return np.frombuffer(data[head.end():], dtype=np.uint8).reshape(height, width)


def best(run, turns=5):
    times = []
    for _ in range(turns):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("scenes", nargs="+")
    args = parser.parse_args()
    # Corvane runs in the work folder, so its path must not be relative.
    args.corvane = str(pathlib.Path(args.corvane).resolve())
    rows = []
    for scene in args.scenes:
        name, folder = scene.split("=", 1)
        files = sorted(pathlib.Path(folder).resolve().glob("*.pgm"))
        cube = np.stack([read_pgm(f) for f in files])
        kini, kfin = min(LEVELS[0], len(files) - 1), min(LEVELS[1], len(files) - 2)
        for method in (1, 2):
            # Corvane may stop early (method 2 on salinas_a): its time is still the time it took.
            program = lambda: subprocess.run(
                [args.corvane, str(method), str(kini), str(kfin)] + [str(f) for f in files],
                cwd=args.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            # Corvane's own clustering: no screen for low signal, no spread, no weak-band rule.
            python = lambda: corvane.select_bands(cube, kfin, levels_from=kini, band_axis=0,
                                                  options=corvane.Options.plain(method=method))
            stopped = program() != 0  # warms the caches and the page cache
            python()
            times = {"program": [], "python": []}
            for _ in range(5):
                times["program"].append(best(program, 1))
                times["python"].append(best(python, 1))
            p, q = min(times["program"]), min(times["python"])
            note = " (Corvane stops early)" if stopped else ""
            rows.append(f"| {name}{note} | {method} | {p * 1e3:.1f} ms | {q * 1e3:.1f} ms | {q / p:.2f} |")
    text = [
        "",
        "## select_bands from Python against the Corvane program",
        "",
        f"Levels {LEVELS[0]} to {LEVELS[1]} on every core, best of five. Corvane reads the band",
        "files and writes its position files; select_bands takes the same bands as one uint8",
        "array in memory (scaled per band, constant bands and copies screened, clustered as Corvane",
        "clusters: no noisy-band screen, no spread, no weak-band rule; the full tree built).",
        "",
        "| scene | method | Corvane | select_bands | ratio |",
        "|---|---:|---:|---:|---:|",
    ] + rows
    pathlib.Path(args.out).write_text("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
