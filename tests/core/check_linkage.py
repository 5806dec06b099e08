"""Checks trees written by the core's tests with SciPy.

    check_linkage.py FILE...

Each FILE holds the band count N, then N - 1 linkage rows (id, id, height,
size), then one line per level: the cluster count k and the cluster of every
band. Exits 77 when SciPy is not installed, 1 when a check fails.
"""
import os
import sys

try:
    import numpy as np
    from scipy.cluster import hierarchy
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)


def same_partition(a, b):
    """Whether two labellings put the bands in the same groups."""
    pairs = set(zip(a, b))
    return len(pairs) == len(set(a)) == len(set(b))


def check(path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    n = int(lines[0][0])
    Z = np.array([[float(v) for v in row] for row in lines[1:n]])
    levels = [(int(row[0]), [int(v) for v in row[1:]]) for row in lines[n:]]
    name = os.path.basename(path)
    if not hierarchy.is_valid_linkage(Z, throw=False):
        hierarchy.is_valid_linkage(Z, throw=True, name=name)
    tree = hierarchy.dendrogram(Z, no_plot=True)
    if sorted(tree["leaves"]) != list(range(n)):
        raise AssertionError(f"{name}: the dendrogram does not hold every band once")
    print(f"{name}: valid, drawn")
    heights = Z[:, 2]
    compared = 0
    for k, clusters in levels:
        # fcluster cuts at a height: a level is well defined there only when
        # the merges around it rise strictly. Its search for the cut never
        # takes the first merge's height, so it cannot give n - 1 clusters.
        cut = n - k  # merges made to reach k clusters
        if k >= n - 1 or cut >= n - 1 or not (heights[cut - 1] < heights[cut]):
            continue
        if not np.all(np.diff(heights[:cut + 1]) >= 0):
            continue
        labels = hierarchy.fcluster(Z, k, criterion="maxclust")
        if not same_partition(list(labels), clusters):
            raise AssertionError(f"{name}: fcluster at {k} clusters differs from the core's level")
        compared += 1
    print(f"{name}: compared {compared} levels with fcluster")


def main():
    failed = False
    for path in sys.argv[1:]:
        try:
            check(path)
        except (AssertionError, ValueError, TypeError) as e:
            print(f"FAILED {e}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
