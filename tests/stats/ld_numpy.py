"""NumPy references of the LD prune and LD-block r²: row statistics, the pair r² of the prune rule and a replay of
the chromosome-block worker (windows, passes, MAF priority), in the same float64 operations as the module."""
import math

import numpy as np

T_FACTOR = 1.000000000001
MAF_MARGIN = 0.999999999999


def dosages(codes):
    """codes (m, n) of 0..3 -> float dosages with NaN for missing."""
    d = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    return d


def row_stats(codes):
    n_samples = codes.shape[1]
    out = []
    for row in codes:
        called = row != 1
        n = int(called.sum())
        dos = np.array([0, 0, 1, 2])[row[called]]
        s, q = int(dos.sum()), int((dos * dos).sum())
        if n == 0:
            out.append((0.0, 1e-6, 0.0, 0, True))
            continue
        mean = s / n
        var = max(q - s * s / n, 0.0) / max(n_samples - 1, 1)
        sd = math.sqrt(max(var, 1e-12))
        p = s / (2.0 * n)
        out.append((mean, sd, min(p, 1.0 - p), n, n < n_samples))
    return out


def pair_complete_r2(x, y):
    """Pairwise-complete r² of two code rows, or None."""
    j = (x != 1) & (y != 1)
    n = int(j.sum())
    if n < 2:
        return None
    dx = np.array([0, 0, 1, 2])[x[j]]
    dy = np.array([0, 0, 1, 2])[y[j]]
    sx, sy = float(dx.sum()), float(dy.sum())
    sxx, syy, sxy = float((dx * dx).sum()), float((dy * dy).sum()), float((dx * dy).sum())
    fn = float(n)
    num = fn * sxy - sx * sy
    vx = fn * sxx - sx * sx
    vy = fn * syy - sy * sy
    den = vy * vx
    if not (den > 0) or not math.isfinite(den) or not math.isfinite(num):
        return None
    return num * num / den


def prune_r2(codes, stats, a, b):
    n_samples = codes.shape[1]
    sa, sb = stats[a], stats[b]
    if not sa[4] and not sb[4]:
        dx = np.array([0, 0, 1, 2])[codes[a]]
        dy = np.array([0, 0, 1, 2])[codes[b]]
        s = float(int((dx * dy).sum()))
        den = sb[1] * (float(max(n_samples - 1, 1)) * sa[1])
        if not den > 0:
            return 0.0
        r = (s - sb[0] * (float(n_samples) * sa[0])) / den
        return r * r
    v = pair_complete_r2(codes[a], codes[b])
    return math.nan if v is None else v


def prune_block(rows, positions, codes, stats, window_bp, window_variants, step, thr):
    """Replay of the chromosome-block worker: removed flags for the rows (ascending indices) of one block."""
    w = len(rows)
    removed = [False] * w
    if w <= 1:
        return removed
    T = thr * T_FACTOR
    V = window_variants or 1
    pos = [int(positions[r]) for r in rows]
    srt = all(pos[i + 1] >= pos[i] for i in range(w - 1))
    nxt = [i + 1 for i in range(w)]
    wep, s = 1, 0
    while True:
        if window_bp is None:
            e = min(s + V, w)
        elif srt:
            wep = max(wep, s + 1)
            lim = pos[s] + window_bp
            while wep < w and pos[wep] <= lim:
                wep += 1
            e = wep
        else:
            e = next((q for q in range(s + 1, w) if pos[q] - pos[s] > window_bp), w)
        if e > s + 1:
            changed = True
            while changed:
                changed = False
                for k in range(s, e - 1):
                    if removed[k]:
                        continue
                    j = max(nxt[k], s + 1)
                    if j >= e:
                        nxt[k] = e
                        continue
                    found = False
                    for q in range(j, e):
                        if removed[q]:
                            continue
                        v = prune_r2(codes, stats, rows[k], rows[q])
                        if math.isfinite(v) and v > T:
                            if stats[rows[k]][2] < stats[rows[q]][2] * MAF_MARGIN:
                                removed[k] = True
                            else:
                                removed[q] = True
                                nq = q + 1
                                while nq < e and removed[nq]:
                                    nq += 1
                                nxt[k] = nq
                            changed = found = True
                            break
                    if not found:
                        nxt[k] = e
        if e >= w:
            break
        s += step
        if s >= w:
            break
    return removed


def prune_mask(codes, chrom, positions, window_bp=None, window_variants=None, step=1, thr=0.2):
    stats = row_stats(codes)
    keep = np.ones(codes.shape[0], dtype=bool)
    for c in dict.fromkeys(chrom.tolist()):
        rows = np.flatnonzero(chrom == c).tolist()
        for r, gone in zip(rows, prune_block(rows, positions, codes, stats, window_bp, window_variants, step, thr)):
            if gone:
                keep[r] = False
    return keep


def simulate_ld_codes(m, n, seed, missing=0.02, change=0.04, block=(3, 12)):
    """Blocks of rows copied from a founder row with a few percent of calls changed; `missing` of the calls
    missing (code 1). Returns codes (m, n) of 0..3."""
    rng = np.random.default_rng(seed)
    rows = []
    while len(rows) < m:
        p = rng.uniform(0.05, 0.5)
        founder = rng.binomial(2, p, n)
        for _ in range(int(rng.integers(block[0], block[1] + 1))):
            r = founder.copy()
            flip = rng.random(n) < change
            r[flip] = rng.binomial(2, p, int(flip.sum()))
            rows.append(r)
    dos = np.array(rows[:m])
    codes = np.array([0, 2, 3], dtype=np.uint8)[dos]
    codes[rng.random(codes.shape) < missing] = 1
    return codes
