"""Python references of the rule-search scans: the scores with the module's floating-point formulas and summation
orders, a brute force and a replay of the level-wise beam that skips rows of a locus already in the rule, locus ids,
and the window cutter."""
import math

import numpy as np

from beam_numpy import abs_corr, response_sums


def chrom_key(c):
    c = c.strip()
    if len(c.encode()) > 2 and c.endswith(("_1", "_2")):
        return c[:-2]
    if len(c.encode()) >= 2 and c.endswith(("+", "-")):
        return c[:-1]
    return c


def locus_ids(sites, n_rows):
    """One id per row from (key, pos); rows past the sites each get an id of their own."""
    seen, ids = {}, []
    for chrom, pos in sites[:n_rows]:
        ids.append(seen.setdefault((chrom_key(chrom), pos), len(seen)))
    return ids + list(range(len(seen), len(seen) + n_rows - len(ids)))


def scorer(y, n, binary):
    """score(x) of a 0/1 rule over the first n samples: signed MCC against 0/1 y, or |r| against float y."""
    y = np.asarray(y, float)[:n]
    if binary:
        yb = y.astype(np.int64)
        p = int(yb.sum())

        def mcc(x):
            ones, tp = int(x.sum()), int((x.astype(np.int64) & yb).sum())
            fp, fn = ones - tp, p - tp
            tn = n - tp - fp - fn
            d = float(tn + fn) * (float(tn + fp) * (float(tp + fn) * float(tp + fp)))
            return (float(tn) * float(tp) - float(fp) * float(fn)) / math.sqrt(d) if d > 0 else 0.0

        return mcc
    sums = response_sums(y)
    return lambda x: abs_corr(y, x, sums)


def brute_force_two(dense, score, ids):
    """(rows, score) of the best rule of at most two rows of distinct ids: a pair only when it beats every single
    row; equal scores go to the lowest row, the lexicographically smallest pair."""
    m = dense.shape[0]
    singles = sorted((-score(dense[r]), (r,)) for r in range(m))
    pairs = sorted((-score(dense[a] & dense[b]), (a, b)) for a in range(m) for b in range(a + 1, m)
                   if ids is None or ids[a] != ids[b])
    best = singles[0]
    if pairs and -pairs[0][0] > -best[0]:
        best = pairs[0]
    return list(best[1]), -best[0]


def replay_beam(dense, score, max_pick, beam_width, ids):
    """(rows, score) of the level-wise beam: every level sorted by (higher score, smaller row list) and cut to
    min(rows, beam_width); a child never takes a row whose id is in the rule; the best changes on a higher score."""
    m = dense.shape[0]
    cap = min(m, beam_width)
    level = sorted((((r,), dense[r], score(dense[r])) for r in range(m)), key=lambda c: (-c[2], c[0]))[:cap]
    best = level[0]
    for _ in range(2, min(m, max_pick) + 1):
        children = [(rows + (j,), bits & dense[j], None) for rows, bits, _ in level for j in range(rows[-1] + 1, m)
                    if ids is None or all(ids[r] != ids[j] for r in rows)]
        if not children:
            break
        children = [(rows, x, score(x)) for rows, x, _ in children]
        level = sorted(children, key=lambda c: (-c[2], c[0]))[:cap]
        if level[0][2] > best[2]:
            best = level[0]
    return list(best[0]), best[2]


def cut_windows(sites, n_rows, extension, step):
    """[(key, rows, lo, hi)] of the window cutter: per key in first-appearance order, rows sorted by (pos, row),
    centres from the first position by step up to the first not below the last, runs equal to the key's previous
    window dropped; [("ALL", all rows, 0, 0)] when no window results."""
    keys = {}
    for r, (chrom, pos) in enumerate(sites[:n_rows]):
        keys.setdefault(chrom_key(chrom), []).append((pos, r))
    out = []
    for key, pairs in keys.items():
        pairs.sort()
        first, last = pairs[0][0], pairs[-1][0]
        c, prev = first, None
        while True:
            lo, hi = max(c - extension, first), min(c + extension, last)
            rows = [r for p, r in pairs if lo <= p <= hi]
            if rows and (prev is None or (rows[0], rows[-1], len(rows)) != prev):
                out.append((key, rows, lo, hi))
                prev = (rows[0], rows[-1], len(rows))
            if c >= last or c + step > 2**31 - 1:
                break
            c += step
    return out or [("ALL", list(range(n_rows)), 0, 0)]
