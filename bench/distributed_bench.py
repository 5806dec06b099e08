"""corvane.distributed.select_bands on W local worker processes of one thread
against corvane.select_bands on W threads in this process, W = 1, 2, 4.

Usage: PYTHONPATH=BUILD/python /usr/bin/python3 bench/distributed_bench.py
       --out MD --make-cube BUILD/tools/make_cube --work DIR [--workers 1,2,4] [--turns 3]

Two generated uint16 cubes (make_cube: smooth mixtures with a little noise,
band sequential): 96 bands x 1000 x 1000 given as an array over its
memory-mapped file, and 40 bands x 1500 x 1500 given by path (its ENVI
header), both with the default options (method 1, the noisy-band screen
on). The two calls take turns, best of --turns each, the cluster started
and its workers warmed before; every distributed selection is checked against
the local one: the same distances bit for bit and the same record but for
the program, the command line and the date. One more distributed run per
cube records Dask's task stream, for where the time goes.
"""

import argparse
import collections
import json
import os
import pathlib
import subprocess
import time
import warnings

import numpy as np


# The figures of the version before, measured once, for comparison.
BEFORE = ("Before this version (Dask reductions over the samples as float64 for the ranges and the mask, then "
          "each pair's joint histogram counted in a 32-bit table of its own, the noisy-band screen off), the same "
          "cubes took 2.7 to 4.8 times select_bands' time on 1, 2 and 4 workers: the README's section on "
          "corvane.distributed has those figures and where their time went.")


def make_cube(tool, stem, bands, width, height):
    if not pathlib.Path(f"{stem}.hdr").exists():
        subprocess.run([tool, stem, "--bands", str(bands), "--width", str(width), "--height", str(height)],
                       check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(f"{stem}.hdr"), pathlib.Path(f"{stem}.raw")


def record_of(selection):
    record = dict(selection.record)
    for field in ("program", "command_line", "date"):
        record.pop(field)
    return json.dumps(record, sort_keys=True)


def same(got, want):
    return (np.array_equal(got.distances.view(np.uint32), want.distances.view(np.uint32))
            and record_of(got) == record_of(want))


def where_the_time_goes(client, run):
    """(wall, {phase: (wall, compute per worker, transfers)}) of one distributed run."""
    import distributed

    with distributed.get_task_stream(client) as stream:
        start = time.time()
        run()
        wall = time.time() - start
    phase_of = {"_rows_task": "reading", "_combine_task": "reading", "_bands_task": "reading",
                "_measure_task": "measuring"}
    spans = collections.defaultdict(lambda: [np.inf, -np.inf, 0.0, 0.0])
    for task in stream.data:
        phase = phase_of.get(task["key"].split("-")[0])
        if phase is None:
            continue
        span = spans[phase]
        for s in task["startstops"]:
            span[0], span[1] = min(span[0], s["start"]), max(span[1], s["stop"])
            span[2 if s["action"] == "compute" else 3] += s["stop"] - s["start"]
    return wall, {p: (s[1] - s[0], s[2], s[3]) for p, s in spans.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--make-cube", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--turns", type=int, default=3)
    args = parser.parse_args()

    import distributed

    import corvane
    from corvane import distributed as cd

    warnings.simplefilter("ignore")  # the default screen's notes, Dask's chatter
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    _, raw96 = make_cube(args.make_cube, str(work / "cube-96x1000x1000"), 96, 1000, 1000)
    hdr40, _ = make_cube(args.make_cube, str(work / "cube-40x1500x1500"), 40, 1500, 1500)
    mapped = np.memmap(raw96, dtype="<u2", mode="r", shape=(96, 1000, 1000))
    cubes = [("96 bands x 10^6 pixels, an array over its mapped file", mapped, {"band_axis": 0}),
             ("40 bands x 1500 x 1500, by path", str(hdr40), {})]

    rows, notes = [], []
    for W in (int(w) for w in args.workers.split(",")):
        with distributed.LocalCluster(n_workers=W, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            for name, source, keywords in cubes:
                local = lambda: corvane.select_bands(source, 10, workers=W, **keywords)
                spread = lambda: cd.select_bands(source, 10, client, **keywords)
                want, got = local(), spread()  # warms the page cache and the workers
                if not same(got, want):
                    raise SystemExit(f"{name}, {W} workers: the distributed selection differs from the local one")
                times = {"local": [], "spread": []}
                for _ in range(args.turns):
                    for which, run in (("local", local), ("spread", spread)):
                        start = time.perf_counter()
                        run()
                        times[which].append(time.perf_counter() - start)
                a, b = min(times["local"]), min(times["spread"])
                wall, phases = where_the_time_goes(client, spread)
                read, measure = phases.get("reading", (0, 0, 0)), phases.get("measuring", (0, 0, 0))
                rest = wall - read[0] - measure[0]
                rows.append(f"| {name} | {W} | {a:.2f} s | {b:.2f} s | {b / a:.2f} | "
                            f"{read[0]:.2f} s ({read[1] / W:.2f} s) | {measure[0]:.2f} s ({measure[1] / W:.2f} s, "
                            f"{measure[2]:.2f} s) | {rest:.2f} s |")
                print(rows[-1], flush=True)
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    text = [
        "",
        "## corvane.distributed against select_bands",
        "",
        f"W local worker processes of one thread (a LocalCluster) against `corvane.select_bands` on W threads",
        f"in this process, the default options (method 1, levels 10, the noisy-band screen on), best of",
        f"{args.turns} taken in turns; the distances bit for bit and the record but for its program, command",
        "line and date are checked the same every time. Where the time goes is from one more distributed run's",
        "task stream: each phase's wall time, from its first task's start to its last task's end, with its",
        "tasks' compute per worker in brackets and, for the measuring, the time its tasks spent on transfers",
        "(8-bit blocks fetched from the worker that made them, mostly overlapping other tasks' compute); the",
        "rest is the client's part (planning, submitting, gathering, the screens and the clustering) and",
        "Dask's scheduling between the phases.",
        f"Load average (1, 5, 15 min) after the runs: {load}.",
        "",
        BEFORE,
        "",
        "| cube | W | select_bands | distributed | ratio | reading (compute) | measuring (compute, transfers) "
        "| rest |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ] + rows
    pathlib.Path(args.out).write_text("\n".join(text + notes) + "\n")


if __name__ == "__main__":
    main()
