"""A small NumPy writer of bin files and brute-force references of the AND-rule beam searches.

The references enumerate every rule level by level and rank each level by the searches' candidate order, with the
same floating-point formulas and summation orders, so an exhaustive beam must return exactly their rows and
scores."""
import math

import numpy as np


def write_bin(path, dense, *, reserved=0, pad_bits=False, extra=b""):
    """Writes (rows, n) 0/1 as a TQBIN001 file; pad_bits sets the bits past n in each row's last byte."""
    rows, n = dense.shape
    packed = np.packbits(np.asarray(dense, np.uint8), axis=1, bitorder="little")
    if pad_bits and n % 8:
        packed[:, -1] |= np.uint8((0xFF << (n % 8)) & 0xFF)
    with open(path, "wb") as f:
        f.write(b"TQBIN001" + np.array([rows, n, reserved], "<u8").tobytes())
        f.write(packed.tobytes())
        f.write(extra)
    return str(path)


def _mcc(n, p, ones, tp):
    fp, fn = ones - tp, p - tp
    tn = n - tp - fp - fn
    d = float(tp + fp) * float(tp + fn) * float(tn + fp) * float(tn + fn)
    return (float(tp) * float(tn) - float(fp) * float(fn)) / math.sqrt(d) if d > 0 else 0.0


def response_origin(y):
    """The value of y nearest its mean, the first on ties (0 when the mean is not finite)."""
    total = 0.0
    for v in y:
        total += float(v)
    mean = total / len(y) if len(y) else float("nan")
    if not math.isfinite(mean):
        return 0.0
    origin = float(y[0])
    for v in y:
        if abs(float(v) - mean) < abs(origin - mean):
            origin = float(v)
    return origin


def response_sums(y):
    """(origin, Σ(y − origin), Σ(y − origin)²) in index order, about response_origin(y)."""
    origin = response_origin(y)
    sy = syy = 0.0
    for v in y:
        d = float(v) - origin
        sy += d
        syy += d * d
    return origin, sy, syy


def abs_corr(y, x, sums):
    """|r| of a 0/1 rule x against y, given response_sums(y)."""
    origin, sy, syy = sums
    n = len(y)
    k = int(x.sum())
    s1 = 0.0
    for i in np.flatnonzero(x):
        s1 += float(y[i]) - origin
    vy = n * syy - sy * sy
    vx = float(n) * k - float(k) * k
    if vy > 0 and vx > 0:
        return abs(min(1.0, max(-1.0, (s1 * n - sy * k) / (math.sqrt(vx) * math.sqrt(vy)))))
    return 0.0


def _search(dense, max_pick, score_of, parent_key):
    """Every rule of up to max_pick rows ranked level by level; parent_key(states, i) orders equal scores."""
    n_rows = dense.shape[0]
    level = [((r,), dense[r], score_of(dense[r])) for r in range(n_rows)]
    level.sort(key=lambda c: (-c[2], c[0]))
    best_rows, best = level[0][0], level[0][2]
    for _ in range(2, min(n_rows, max_pick) + 1):
        keys = parent_key(level)
        children = []
        for i, (rows, bits, _) in enumerate(level):
            for j in range(rows[-1] + 1, n_rows):
                x = bits & dense[j]
                children.append((rows + (j,), x, score_of(x), keys[i], j))
        if not children:
            break
        children.sort(key=lambda c: (-c[2], c[3], c[4]))
        level = [c[:3] for c in children]
        if level[0][2] > best:
            best_rows, best = level[0][0], level[0][2]
    return list(best_rows), best


def binary_reference(dense, y, max_pick):
    """(rows, MCC) of the exhaustive binary search: candidates ranked by score, parent position, row."""
    y = np.asarray(y[: dense.shape[1]], np.int64)
    n, p = len(y), int(y.sum())

    def score(x):
        return _mcc(n, p, int(x.sum()), int((x.astype(np.int64) & y).sum()))

    return _search(np.asarray(dense, np.uint8), max_pick, score, lambda level: list(range(len(level))))


def continuous_reference(dense, y, max_pick):
    """(rows, |r|) of the exhaustive continuous search: candidates ranked by score, then row list."""
    y = np.asarray(y[: dense.shape[1]], float)
    sums = response_sums(y)

    def parent_rank(level):
        order = sorted(range(len(level)), key=lambda i: level[i][0])
        rank = [0] * len(level)
        for k, i in enumerate(order):
            rank[i] = k
        return rank

    return _search(np.asarray(dense, np.uint8), max_pick, lambda x: abs_corr(y, x, sums), parent_rank)
