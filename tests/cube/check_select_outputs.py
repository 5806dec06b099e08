"""Checks the folder that corvane-cube select wrote, with NumPy, SciPy and json.

    check_select_outputs.py OUT HDR METHOD KINI KFIN DISTANCES LINKAGE RERATED [--re-rated]

OUT is the select folder, HDR the cube's ENVI header. DISTANCES and LINKAGE
are the core's matrix (little-endian float32) and linkage (little-endian
float64, 4 per row) computed by the test from the same 8-bit bands, RERATED
the core's re-rated pairs as band numbers, one "a b" a line. With --re-rated
the run must have re-rated some pair. Exits 77 when NumPy or SciPy is
missing, 1 when a check fails.
"""
import csv
import json
import os
import re
import sys

try:
    import numpy as np
    from scipy.cluster import hierarchy
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def header_sizes(hdr):
    with open(hdr) as f:
        text = f.read()
    sizes = {}
    for key in ("samples", "lines", "bands"):
        m = re.search(rf"^\s*{key}\s*=\s*(\d+)", text, re.M)
        expect(m is not None, f"{hdr} names no {key}")
        sizes[key] = int(m.group(1))
    return sizes


def same_partition(a, b):
    """Whether two labellings put the items in the same groups."""
    pairs = set(zip(a, b))
    return len(pairs) == len(set(a)) == len(set(b))


def is_int(v):
    # bool is an int to Python, never to JSON.
    return type(v) is int


def is_real(v):
    return type(v) in (int, float) or v in ("NaN", "Infinity", "-Infinity")


def check_types(j):
    iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
    strings = {"program", "version", "date", "scaling", "unit"}
    for key in strings:
        expect(type(j.get(key)) is str, f"selection.json: {key} is not a string")
    expect(j["program"] == "corvane-cube", "selection.json: program is not corvane-cube")
    expect(iso.match(j["date"]), f"selection.json: date {j['date']!r} is not ISO 8601 UTC")
    for key in ("command_line", "exclusions"):
        expect(type(j.get(key)) is list and all(type(s) is str for s in j[key]),
               f"selection.json: {key} is not a list of strings")
    c = j.get("cube")
    expect(type(c) is dict, "selection.json: cube is not an object")
    for key in ("path", "data_file", "modified", "data_type", "interleave", "fingerprint"):
        expect(type(c.get(key)) is str, f"selection.json: cube.{key} is not a string")
    for key in ("bytes", "width", "height", "bands"):
        expect(is_int(c.get(key)), f"selection.json: cube.{key} is not a whole number")
    expect(iso.match(c["modified"]), "selection.json: cube.modified is not ISO 8601 UTC")
    expect(re.match(r"^xxh3-64:[0-9a-f]{16}$", c["fingerprint"]),
           f"selection.json: cube.fingerprint {c['fingerprint']!r}")
    expect(is_int(j.get("method")), "selection.json: method is not a whole number")
    levels = j.get("levels")
    expect(type(levels) is dict and is_int(levels.get("kini")) and is_int(levels.get("kfin")),
           "selection.json: levels is not {kini, kfin}")
    expect("nodata" in j and (j["nodata"] is None or is_real(j["nodata"])),
           "selection.json: nodata is not a number or null")
    expect(is_int(j.get("valid_pixels")), "selection.json: valid_pixels is not a whole number")
    expect(type(j.get("bands")) is list, "selection.json: bands is not a list")
    for b in j["bands"]:
        expect(type(b) is dict
               and set(b) == {"number", "wavelength", "status", "folded_into", "snr", "levels", "weak"}
               and type(b["weak"]) is bool
               and is_int(b["number"]) and type(b["status"]) is str
               and (b["wavelength"] is None or is_real(b["wavelength"]))
               and (b["folded_into"] is None or is_int(b["folded_into"]))
               # Read bands carry their signal figures; excluded ones none.
               and ((b["snr"] is None) == (b["levels"] is None)
                    == (b["status"].startswith("excluded: ")
                        and not b["status"].startswith(("excluded: constant", "excluded: low signal"))))
               and (b["levels"] is None or 1 <= b["levels"] <= 256),
               f"selection.json: band {b} is not {{number, wavelength, status, folded_into, snr, levels, weak}}")
    st = j.get("steering")
    expect(type(st) is dict and set(st) == {"spread", "weak_below", "weak_left_out", "joint_share"}
           and is_real(st["spread"]) and (st["weak_below"] is None or is_real(st["weak_below"]))
           and type(st["weak_left_out"]) is bool and is_real(st["joint_share"]) and 0 <= st["joint_share"] <= 1,
           f"selection.json: steering {st} is not {{spread, weak_below, weak_left_out, joint_share}}")
    weak = {b["number"] for b in j["bands"] if b["weak"]}
    expect(type(j.get("weak_chosen")) is list and set(j["weak_chosen"]) <= weak,
           "selection.json: weak_chosen is not a list of weak bands")
    expect(type(j.get("clusters")) is list, "selection.json: clusters is not a list")
    for level in j["clusters"]:
        expect(type(level) is dict and is_int(level.get("level"))
               and type(level.get("clusters")) is list,
               "selection.json: a level is not {level, clusters}")
        for cl in level["clusters"]:
            expect(type(cl) is dict and is_int(cl.get("representative"))
                   and type(cl.get("members")) is list and all(is_int(m) for m in cl["members"]),
                   f"selection.json: cluster {cl} is not {{representative, members}}")
    # select writes nothing after an early stop, so a written record has none.
    expect("early_stop" in j and j["early_stop"] is None, "selection.json: early_stop is not null")
    pairs = j.get("re_rated_pairs")
    expect(type(pairs) is list and all(type(p) is list and len(p) == 2 and all(map(is_int, p))
                                       for p in pairs),
           "selection.json: re_rated_pairs is not a list of band-number pairs")


def check(out, hdr, method, kini, kfin, core_d, core_z, core_rerated, want_rerated):
    bands = rows(os.path.join(out, "bands.csv"))
    selection = rows(os.path.join(out, "selection.csv"))
    clusters = rows(os.path.join(out, "clusters.csv"))
    with open(os.path.join(out, "selection.json")) as f:
        j = json.load(f)
    sizes = header_sizes(hdr)

    kept = [int(b["band"]) for b in bands if b["file"]]
    clustered = [int(b["band"]) for b in bands if b["status"] == "kept"]
    folded = {int(b["band"]): int(b["status"].rsplit(" ", 1)[1])
              for b in bands if b["status"].startswith("folded into band ")}
    K = len(clustered)
    expect(len(bands) == sizes["bands"], "bands.csv does not list every band of the cube")
    expect(K > kini, f"{K} bands clustered, not more than KINI {kini}")

    # The arrays: numpy takes them, and they are the core's, bit for bit.
    d = np.load(os.path.join(out, "distances.npy"), allow_pickle=False)
    expect(d.dtype == np.float32 and d.shape == (K, K),
           f"distances.npy is {d.dtype} {d.shape}, not float32 ({K}, {K})")
    theirs_d = np.fromfile(core_d, dtype="<f4")
    theirs_z = np.fromfile(core_z, dtype="<f8")
    expect(theirs_d.size == K * K and np.array_equal(d.view(np.uint32).ravel(),
                                                     theirs_d.view(np.uint32)),
           "distances.npy differs from the core's matrix")
    # Merges stop where no distance left is a number; then the tree is no
    # linkage SciPy takes, and select writes none.
    merges = theirs_z.size // 4
    expect(merges <= K - 1, f"the core's linkage has {merges} rows for {K} bands")
    complete = merges == K - 1
    linkage = os.path.join(out, "linkage.npy")
    if complete:
        z = np.load(linkage, allow_pickle=False)
        expect(z.dtype == np.float64 and z.shape == (merges, 4),
               f"linkage.npy is {z.dtype} {z.shape}, not float64 ({merges}, 4)")
        expect(np.array_equal(z.view(np.uint64).ravel(), theirs_z.view(np.uint64)),
               "linkage.npy differs from the core's linkage")
        hierarchy.is_valid_linkage(z, throw=True, name="linkage.npy")
    else:
        expect(not os.path.exists(linkage), "linkage.npy written for a tree that is not whole")
        print(f"tree stops at {K - merges} clusters")

    # clusters.csv: every kept band but the constant ones at every level.
    by_level = {}
    for r in clusters:
        by_level.setdefault(int(r["level"]), {})[int(r["band"])] = int(r["representative"])
    levels = list(range(kini, kfin - 1, -1))
    expect(sorted(by_level, reverse=True) == levels, f"clusters.csv holds levels {sorted(by_level)}")
    members = sorted(clustered + list(folded))
    for k in levels:
        rep = by_level[k]
        expect(sorted(rep) == members, f"clusters.csv level {k} does not hold every kept band")
        expect(len(set(rep.values())) == k, f"clusters.csv level {k} has not {k} representatives")
        for band, r in rep.items():
            expect(rep[r] == r, f"level {k}: representative {r} is not in its own cluster")
        for band, into in folded.items():
            expect(rep[band] == rep[into], f"level {k}: folded band {band} left its band's cluster")

    # fcluster on linkage.npy, wherever a level's cut lies between rising
    # heights; it never cuts below the first merge, so K - 1 clusters is out.
    heights = z[:, 2] if complete else None
    compared = 0
    for k in levels if complete else []:
        cut = K - k
        if k >= K - 1 or not heights[cut - 1] < heights[cut]:
            continue
        if not np.all(np.diff(heights[:cut + 1]) >= 0):
            continue
        labels = hierarchy.fcluster(z, k, criterion="maxclust")
        expect(same_partition(list(labels), [by_level[k][b] for b in clustered]),
               f"fcluster at {k} clusters differs from clusters.csv")
        compared += 1
    print(f"fcluster agreed at {compared} levels")

    # selection.csv: the representatives of each level in band order.
    wavelength = {int(b["band"]): b["wavelength"] for b in bands}
    chosen = {}
    for r in selection:
        band = int(r["band"])
        chosen.setdefault(int(r["level"]), []).append(band)
        expect(r["wavelength"] == wavelength[band], f"selection.csv: band {band}'s wavelength")
        expect(r["file"] == f"band_{band:03d}.pgm", f"selection.csv: band {band}'s file")
    for k in levels:
        expect(sorted(chosen.get(k, [])) == sorted(set(by_level[k].values())),
               f"selection.csv and clusters.csv choose differently at level {k}")

    # selection.json.
    check_types(j)
    c = j["cube"]
    expect((c["width"], c["height"], c["bands"]) == (sizes["samples"], sizes["lines"],
                                                     sizes["bands"]),
           f"selection.json: cube is {c['width']} x {c['height']} x {c['bands']}")
    expect(c["bytes"] == os.path.getsize(c["data_file"]), "selection.json: cube.bytes")
    expect(j["valid_pixels"] == sizes["samples"] * sizes["lines"],
           f"selection.json: valid_pixels {j['valid_pixels']} on a cube without no data")
    expect((j["method"], j["levels"]["kini"], j["levels"]["kfin"]) == (method, kini, kfin),
           "selection.json: method or levels differ from the command line")
    expect(len(j["bands"]) == len(bands), "selection.json: not one entry per band")
    for b, row in zip(j["bands"], bands):
        n = int(row["band"])
        expect(b["number"] == n and b["status"] == row["status"],
               f"selection.json: band {b['number']} differs from bands.csv")
        w = None if row["wavelength"] == "" else float(row["wavelength"])
        expect(b["wavelength"] == w, f"selection.json: band {n}'s wavelength")
        expect(b["folded_into"] == folded.get(n), f"selection.json: band {n}'s folded_into")
    expect([lv["level"] for lv in j["clusters"]] == levels, "selection.json: levels")
    for lv in j["clusters"]:
        k = lv["level"]
        # The record keeps the clusters' order, selection.csv the bands'.
        expect(sorted(cl["representative"] for cl in lv["clusters"]) == chosen[k],
               f"selection.json: representatives of level {k} differ from selection.csv")
        rep = {}
        for cl in lv["clusters"]:
            for m in cl["members"]:
                expect(m not in rep, f"selection.json: band {m} twice at level {k}")
                rep[m] = cl["representative"]
        expect(rep == by_level[k], f"selection.json: level {k} differs from clusters.csv")

    # Re-rated pairs: the core's, of kept bands.
    pairs = [tuple(p) for p in j["re_rated_pairs"]]
    with open(core_rerated) as f:
        theirs = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
    expect(pairs == theirs, f"selection.json: re_rated_pairs {pairs[:5]} are not the core's")
    expect(all(a < b and a in kept and b in kept for a, b in pairs),
           "selection.json: a re-rated pair names a band that is not kept")
    expect(not want_rerated or pairs, "selection.json: no re-rated pair")
    print(f"checked: {K} bands clustered, {len(pairs)} re-rated pairs")


def main():
    args = [a for a in sys.argv[1:] if a != "--re-rated"]
    if len(args) != 8:
        print(__doc__)
        return 2
    out, hdr, method, kini, kfin, core_d, core_z, core_rerated = args
    try:
        check(out, hdr, int(method), int(kini), int(kfin), core_d, core_z, core_rerated,
              "--re-rated" in sys.argv)
    except (Failed, ValueError, KeyError, OSError) as e:
        print(f"FAILED {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
