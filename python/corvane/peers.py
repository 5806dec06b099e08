"""Published unsupervised band-selection methods, as yardsticks for corvane's own.

Each is written from its paper's description, works on the band statistics
of the valid pixels (their means and covariance: one pass over a cube of any
size), is deterministic, and returns k band indices (0-based, in the order
the method ranks them; ascending for ISSC, whose clusters have no order):

- :func:`issc`: improved sparse subspace clustering (Sun et al. 2015);
- :func:`efdpc`: enhanced fast density-peak clustering (Jia et al. 2016);
- :func:`opbs`: orthogonal-projection band selection (Zhang et al. 2018);
- :func:`lp`: linear prediction (Du and Yang 2008).

``corvane.evaluate(..., baselines=["issc", "efdpc", "opbs", "lp"])`` scores
them beside a selection on the same pixels and splits.

Bands constant over the pixels carry nothing and are never chosen.
"""

import numpy as np

PEERS = ("issc", "efdpc", "opbs", "lp")


class Moments:
    """The statistics the peers work from: each band's mean and the bands' covariance.

    `covariance` is the population covariance (divided by the number of
    pixels) of the bands over the pixels, `mean` their means.
    """

    def __init__(self, mean, covariance):
        self.mean = np.asarray(mean, dtype=np.float64)
        self.covariance = np.asarray(covariance, dtype=np.float64)
        if self.covariance.shape != (self.mean.size, self.mean.size):
            raise ValueError(f"a covariance of {self.mean.size} bands is {self.mean.size} x {self.mean.size}, not {self.covariance.shape}")

    @classmethod
    def of(cls, samples):
        """The moments of a table of samples, pixels x bands (two passes, for accuracy)."""
        x = np.asarray(samples, dtype=np.float64)
        if x.ndim != 2 or x.shape[0] < 2:
            raise ValueError(f"want a table of 2 or more pixels x bands, not an array of shape {x.shape}")
        if not np.isfinite(x).all():
            raise ValueError("the samples must all be finite")
        mean = x.mean(axis=0)
        centred = x - mean
        return cls(mean, centred.T @ centred / x.shape[0])

    def correlation(self):
        """The correlation matrix (0 off the diagonal and 1 on it for a constant band)."""
        sd = np.sqrt(np.clip(np.diag(self.covariance), 0, None))
        varying = sd > 0
        sd = np.where(varying, sd, 1.0)
        r = np.clip(self.covariance / sd[:, None] / sd[None, :], -1.0, 1.0)
        r[~varying, :] = 0.0
        r[:, ~varying] = 0.0
        np.fill_diagonal(r, 1.0)
        return r

    def varying(self):
        """The bands that are not constant."""
        return np.diag(self.covariance) > 0


def _moments(data):
    return data if isinstance(data, Moments) else Moments.of(data)


def _candidates(moments, k):
    """The bands that may be chosen, checked against k."""
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"k must be an integer, not {type(k).__name__}")
    bands = np.flatnonzero(moments.varying())
    if not 1 <= k <= bands.size:
        raise ValueError(f"k = {k} is outside 1..{bands.size}, the bands that are not constant")
    return bands


# ------------------------------------------------------------------- ISSC


def _kmeans(points, k, restarts=10, seed=0, iterations=300):
    """Labels of Lloyd's k-means from k-means++ seeds; the best of `restarts` seeded runs."""
    rng = np.random.default_rng(seed)
    n = points.shape[0]
    best, best_cost = None, np.inf
    for _ in range(restarts):
        centres = [points[rng.integers(n)]]
        for _ in range(1, k):
            d2 = np.min([((points - c) ** 2).sum(axis=1) for c in centres], axis=0)
            total = d2.sum()
            pick = rng.choice(n, p=d2 / total) if total > 0 else rng.integers(n)
            centres.append(points[pick])
        centres = np.array(centres)
        labels = np.full(n, -1)
        for _ in range(iterations):
            d2 = ((points[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)
            new = np.argmin(d2, axis=1)
            if np.array_equal(new, labels):
                break
            labels = new
            for c in range(k):
                members = labels == c
                if members.any():
                    centres[c] = points[members].mean(axis=0)
                else:
                    # An empty cluster takes the point farthest from its centre.
                    far = np.argmax(d2[np.arange(n), labels])
                    centres[c] = points[far]
                    labels[far] = c
        cost = ((points - centres[labels]) ** 2).sum()
        if cost < best_cost - 1e-12:
            best, best_cost = labels.copy(), cost
    return best


def issc(data, k, regularization=1e-2):
    """Improved sparse subspace clustering (ISSC).

    W. Sun, L. Zhang, B. Du, W. Li and Y. M. Lai, "Band selection using
    improved sparse subspace clustering for hyperspectral imagery
    classification", IEEE J. Sel. Topics Appl. Earth Observ. Remote Sens.
    8(6), 2784-2797, 2015.

    Each band is written as a combination of all the bands with an l2
    penalty in place of sparse subspace clustering's l1, which has the closed
    form Z = (Y'Y + lambda I)^-1 Y'Y; the affinity |Z| + |Z|' is cut into k
    clusters by normalised spectral clustering (the k leading eigenvectors
    of D^-1/2 W D^-1/2, rows scaled to unit length, k-means), and each
    cluster keeps the band nearest its centre.

    What this simplifies: the bands are standardised (Y'Y is then the
    correlation matrix times the pixel count, so the method runs on the
    covariance), `regularization` is lambda against the unit diagonal of the
    correlation matrix rather than tuned by a grid search as in the paper,
    the affinity's diagonal (a band's weight on itself) is set to 0, and
    k-means is seeded (k-means++, the best of 10 seeded restarts), so the
    answer is the same on every run. The centre of a cluster is the mean of
    its standardised bands, so the band nearest it is the one of largest
    summed correlation with its cluster.

    Parameters
    ----------
    data : array_like (pixels x bands) or Moments
    k : int
    regularization : float, default 0.01

    Returns
    -------
    numpy.ndarray of int, ascending
    """
    moments = _moments(data)
    bands = _candidates(moments, k)
    r = moments.correlation()[np.ix_(bands, bands)]
    n = bands.size
    z = np.linalg.solve(r + regularization * np.eye(n), r)
    w = np.abs(z) + np.abs(z).T
    np.fill_diagonal(w, 0.0)
    # A band linked to nothing has degree 0; a floor keeps it a cluster of its own.
    degree = np.maximum(w.sum(axis=1), 1e-12 * max(1.0, w.sum() / n))
    scale = 1.0 / np.sqrt(degree)
    values, vectors = np.linalg.eigh(scale[:, None] * w * scale[None, :])
    embedding = vectors[:, np.argsort(-values, kind="stable")[:k]]
    norms = np.linalg.norm(embedding, axis=1, keepdims=True)
    embedding /= np.where(norms > 0, norms, 1.0)
    labels = _kmeans(embedding, k) if k > 1 else np.zeros(n, dtype=int)
    chosen = []
    for c in range(k):
        members = np.flatnonzero(labels == c)
        if members.size:
            chosen.append(members[np.argmax(r[np.ix_(members, members)].sum(axis=1))])
    # Bands that cannot be told apart give fewer clusters than k: fill with the least correlated.
    while len(chosen) < k:
        rest = np.setdiff1d(np.arange(n), chosen)
        chosen.append(rest[np.argmin(np.abs(r[np.ix_(rest, chosen)]).max(axis=1))])
    return np.sort(bands[chosen])


# ------------------------------------------------------------------ E-FDPC


def efdpc(data, k, neighbourhood=0.02):
    """Enhanced fast density-peak clustering (E-FDPC), a ranking of the bands.

    S. Jia, G. Tang, J. Zhu and Q. Li, "A novel ranking-based clustering
    approach for hyperspectral band selection", IEEE Trans. Geosci. Remote
    Sens. 54(1), 88-102, 2016; after A. Rodriguez and A. Laio, "Clustering
    by fast search and find of density peaks", Science 344, 1492-1496, 2014.

    Each band has a local density rho (a Gaussian kernel of the distances to
    the other bands over a cut-off distance d_c) and delta, its distance to
    the nearest band of higher density (the largest distance for the densest
    band). Both are scaled to 0..1 and the bands are ranked by
    rho x delta^2, which weights the distance between cluster centres more
    than plain FDPC's rho x delta; the first k are chosen.

    What this simplifies: the distance between two bands is the Euclidean
    distance of the standardised bands, sqrt(2 (1 - r)) for a correlation r
    (the paper scales the band images, not to unit variance); d_c is the
    `neighbourhood` quantile of the distances between bands (FDPC's rule of
    thumb, 2 %), where the paper adjusts it to k by an exponential rule; the
    paper's isolated-point stopping rule, which chooses k, is left out since
    k is given. Ties in density go to the lower band index.

    Parameters
    ----------
    data : array_like (pixels x bands) or Moments
    k : int
    neighbourhood : float, default 0.02

    Returns
    -------
    numpy.ndarray of int, best ranked first
    """
    moments = _moments(data)
    bands = _candidates(moments, k)
    r = moments.correlation()[np.ix_(bands, bands)]
    n = bands.size
    d = np.sqrt(np.clip(2.0 * (1.0 - r), 0.0, None))
    np.fill_diagonal(d, 0.0)
    if n == 1:
        return bands.copy()
    pairs = d[np.triu_indices(n, 1)]
    cutoff = np.quantile(pairs, neighbourhood)
    if cutoff <= 0:
        cutoff = pairs[pairs > 0].min() if (pairs > 0).any() else 1.0
    rho = np.exp(-((d / cutoff) ** 2)).sum(axis=1) - 1.0
    # Densest first, lower index first among equals: each band's "higher" bands precede it.
    order = np.lexsort((np.arange(n), -rho))
    delta = np.empty(n)
    delta[order[0]] = d[order[0]].max()
    for i in range(1, n):
        delta[order[i]] = d[order[i], order[:i]].min()
    rho_scaled = rho / rho.max() if rho.max() > 0 else np.ones(n)
    delta_scaled = delta / delta.max() if delta.max() > 0 else np.ones(n)
    gamma = rho_scaled * delta_scaled**2
    ranking = np.lexsort((np.arange(n), -gamma))
    return bands[ranking[:k]]


# ------------------------------------------------------------- OPBS and LP


def _greedy_residual(gram, first, k):
    """Bands chosen one at a time by the largest residual of `gram` (a pivoted Cholesky).

    `first` are the bands taken first, in order; each later band is the one
    whose part orthogonal to the chosen bands (the Schur complement's
    diagonal) is largest, the lower index among equals.
    """
    n = gram.shape[0]
    residual = np.diag(gram).astype(np.float64).copy()
    rows = np.empty((0, n))
    chosen = []
    for step in range(k):
        if step < len(first):
            p = first[step]
        else:
            left = residual.copy()
            left[chosen] = -np.inf
            p = int(np.argmax(left))
        chosen.append(p)
        v = gram[p] - rows[:, p] @ rows
        if v[p] > 1e-12 * max(gram[p, p], 1e-300):
            q = v / np.sqrt(v[p])
            rows = np.vstack([rows, q])
            residual = residual - q * q
        residual[chosen] = 0.0
    return chosen


def opbs(data, k):
    """Orthogonal-projection band selection (OPBS).

    W. Zhang, X. Li, Y. Dou and L. Zhao, "A geometry-based band selection
    approach for hyperspectral image analysis", IEEE Trans. Geosci. Remote
    Sens. 56(8), 4318-4333, 2018.

    The bands are vectors over the pixels; the chosen bands should span the
    largest volume. Greedily: the first band is the one of largest norm,
    each next one the band whose projection onto the orthogonal complement
    of the chosen bands is largest (the height of the parallelotope it adds).

    What this simplifies: nothing of the criterion; it is computed from the
    bands' Gram matrix (the covariance plus the outer product of the means,
    per pixel) by a pivoted Cholesky factorisation rather than by explicit
    projections of the band images, which gives the same heights. The band
    vectors are the samples as given, not centred.

    Parameters
    ----------
    data : array_like (pixels x bands) or Moments
    k : int

    Returns
    -------
    numpy.ndarray of int, in the order chosen
    """
    moments = _moments(data)
    bands = _candidates(moments, k)
    mean = moments.mean[bands]
    gram = moments.covariance[np.ix_(bands, bands)] + np.outer(mean, mean)
    return bands[_greedy_residual(gram, [], k)]


def lp(data, k):
    """Linear prediction (LP) band selection.

    Q. Du and H. Yang, "Similarity-based unsupervised band selection for
    hyperspectral image analysis", IEEE Geosci. Remote Sens. Lett. 5(4),
    564-568, 2008.

    Sequential forward selection of the most dissimilar band: each next band
    is the one that the chosen bands predict worst by least squares with an
    intercept (the largest residual error). The search starts from a pair:
    from a band A, the band most dissimilar to it, then the band most
    dissimilar to that one, and so on until the pair no longer changes.

    What this simplifies: the first band A of the pair search is the band
    of largest variance (the paper starts from any band); the errors are
    exact, from the covariance of all the pixels (the paper notes that a
    sample of pixels will do), in the bands' own units as in the paper, so
    a band of small variance counts as easy to predict. For k = 1 the band
    of largest variance is returned.

    Parameters
    ----------
    data : array_like (pixels x bands) or Moments
    k : int

    Returns
    -------
    numpy.ndarray of int, in the order chosen
    """
    moments = _moments(data)
    bands = _candidates(moments, k)
    cov = moments.covariance[np.ix_(bands, bands)]
    variance = np.diag(cov)
    start = int(np.argmax(variance))
    if k == 1:
        return bands[[start]]

    def most_dissimilar(a):
        # The error of predicting band j from band a alone, with an intercept.
        error = variance - cov[a] ** 2 / cov[a, a]
        error[a] = -np.inf
        return int(np.argmax(error))

    a, b = start, most_dissimilar(start)
    for _ in range(bands.size):
        c = most_dissimilar(b)
        if c == a:
            break
        a, b = b, c
    return bands[_greedy_residual(cov, [a, b], k)]


def choose(name, data, k):
    """The bands the peer `name` ('issc', 'efdpc', 'opbs' or 'lp') chooses."""
    methods = {"issc": issc, "efdpc": efdpc, "opbs": opbs, "lp": lp}
    if name not in methods:
        raise ValueError(f"unknown peer method {name!r}: choose from {', '.join(PEERS)}")
    return methods[name](data, k)
