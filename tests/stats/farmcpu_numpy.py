"""A NumPy/SciPy re-implementation of FarmCPU on the packed genotype matrix, written for reading: the preparation
(design matrix, threshold, lead counts, bin sizes, global positions), the per-marker least-squares scan with the
pseudo-inverse of X'X, the REM lead choice and its likelihood score over the delta grid, SUPER pruning, the
iteration with its stop and convergence rules, and the final table. The tests and the benchmark compare the module
against it."""
import math

import numpy as np
from scipy import special, stats

LN2PI = 1.8378770664093453
TINY = 2.2250738585072014e-308
DEFAULT_SZBIN = [500000.0, 5000000.0, 50000000.0]
HEADER = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


# ---- packed genotypes ----------------------------------------------------------------------------------------

def packed_codes(packed, n_samples, rows, samples):
    """(len(rows), len(samples)) 2-bit codes of the given packed rows at the given sample positions."""
    samples = np.asarray(samples, dtype=np.int64)
    block = packed[np.asarray(rows, dtype=np.int64)][:, samples // 4]
    return (block >> (2 * (samples % 4)).astype(np.uint8)) & 3


def dosages(codes, flip, missing):
    """Dosages of codes 00/10/11 = 0/1/2 (0 and 2 exchanged where flipped), `missing` (one per row) for code 01."""
    d = np.choose(codes, [0.0, np.nan, 1.0, 2.0]) if codes.size else codes.astype(float)
    d = np.where(np.asarray(flip)[:, None] & (codes != 1), 2.0 - d, d)
    return np.where(codes == 1, np.asarray(missing, dtype=float)[:, None], d)


def scan_fill(maf):
    """Missing value of the marker scan: max(0, 2*maf), a NaN maf giving 0."""
    two = 2.0 * np.asarray(maf, dtype=np.float64)
    return np.where(two > 0.0, two, 0.0)


def column_fill(maf):
    """Missing value of decoded covariate columns (pseudo-QTNs, leads, SUPER candidates): 2*maf, NaN giving 0."""
    two = 2.0 * np.asarray(maf, dtype=np.float64)
    return np.where(np.isnan(two), 0.0, two)


class Markers:
    """The selected markers of one run: the codes of the selected samples, the scan's dosages (decoded once), and
    covariate columns decoded on request."""

    def __init__(self, packed, n_samples, row_indices, sample_indices, row_flip, row_maf):
        m = packed.shape[0] if row_indices is None else len(row_indices)
        rows = np.arange(m) if row_indices is None else np.asarray(row_indices)
        samples = np.arange(n_samples) if sample_indices is None else np.asarray(sample_indices)
        self.codes = packed_codes(packed, n_samples, rows, samples)
        self.flip = np.asarray(row_flip, dtype=bool)
        self.maf = np.asarray(row_maf)
        self.scan = dosages(self.codes, self.flip, scan_fill(self.maf))          # (m, n)
        self.m = m

    def columns(self, idx):
        """n x len(idx) sample-major matrix of covariate columns."""
        idx = np.asarray(idx, dtype=np.int64)
        cols = dosages(self.codes[idx], self.flip[idx], column_fill(self.maf[idx]))
        return cols.T.reshape(self.codes.shape[1], len(idx))


# ---- settings ------------------------------------------------------------------------------------------------

def qtn_bound_of(n, qtn_bound=None):
    if qtn_bound is None:
        bound = 1 if n < 3 else max(int(math.floor(math.sqrt(n / math.log10(n)))), 1)
    else:
        bound = qtn_bound
    return max(bound, 1)


def lead_counts_of(bound, nbin):
    step = max(bound // max(nbin, 1), 1)
    return list(range(step, bound + 1, step))


def bin_sizes_of(szbin):
    out = []
    for v in szbin:
        if math.isfinite(v) and v > 0:
            r = math.floor(abs(v) + 0.5)
            out.append(max(min(r, 2**63 - 1), 1))
    return out or [500000, 5000000, 50000000]


def global_positions(chrom, pos):
    ranks = {c: i for i, c in enumerate(sorted(set(chrom), key=lambda s: s.encode()))}
    return np.array([max(min(ranks[c] * 10**12 + p, 2**63 - 1), -2**63) for c, p in zip(chrom, pos)],
                    dtype=np.int64)


# ---- scan ----------------------------------------------------------------------------------------------------

def xtx_pinv(A):
    if A.shape[0] == 0:
        return A.copy()
    U, s, Vt = np.linalg.svd(A)
    smax = np.nanmax(s) if s.size else 0.0
    cut = 1e-12 * max(1.0, smax if smax > 0 else 0.0)
    sp = np.where(np.isfinite(s) & (s > cut), 1.0 / np.where(s == 0, 1.0, s), 0.0)
    return (Vt.T * sp) @ U.T


def student_p(t, df):
    """Two-sided Student-t p-value, clamped to [TINY, 1]; NaN t gives NaN."""
    with np.errstate(invalid="ignore"):
        p = 2.0 * stats.t.sf(np.abs(t), df)
    p = np.where(np.isfinite(p), np.clip(p, TINY, 1.0), 1.0)
    return np.where(np.isnan(t), np.nan, p)


def marker_scan(y, X, G):
    """The scan matrix (m, q + 3) of every marker row of G against the design X: beta, se, the p-values of the q
    design columns in the model with the marker, the marker's p-value. Bordered-inverse least squares with the
    pseudo-inverse of X'X; a marker whose residual sum of squares on X is below 1e-8 is singular."""
    n, q = X.shape
    m = G.shape[0]
    ixx = xtx_pinv(X.T @ X)
    Xty, yty = X.T @ y, y @ y
    XtG = X.T @ G.T                                   # (q, m)
    gtg = np.einsum("ij,ij->i", G, G)
    gty = G @ y
    B = ixx.T @ XtG                                   # (q, m)
    s = gtg - np.einsum("qm,qm->m", B, XtG)
    singular = s < 1e-8
    v = np.where(singular, 0.0, 1.0 / np.where(singular, 1.0, s))
    df = np.where(singular, n - q, n - q - 1)
    bXty = B.T @ Xty                                  # (m,)
    beta_cov = (ixx @ Xty)[:, None] + B * (v * (bXty - gty))[None, :]
    beta_g = v * (gty - bXty)
    rss = yty - (beta_cov * Xty[:, None]).sum(axis=0) - beta_g * gty
    sigma2 = rss / df
    wdiag = np.diag(ixx)[:, None] + v[None, :] * B * B
    S = np.full((m, q + 3), np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        t_cov = beta_cov / np.sqrt(wdiag * sigma2[None, :])
        t_g = beta_g / np.sqrt(v * sigma2)
        S[:, 2:q + 2] = student_p(t_cov, df[None, :]).T
        S[:, q + 2] = student_p(t_g, df)
        S[:, 0] = beta_g
        S[:, 1] = np.sqrt(sigma2 * v)
    S[singular, 0] = S[singular, 1] = S[singular, q + 2] = np.nan
    S[df < 1, :] = np.nan
    return S


def scan_step(y, X0, mk, qtns):
    """Design matrix, scan matrix with non-finite p-values set to 1, and each pseudo-QTN's smallest p-value."""
    q0 = X0.shape[1]
    X = np.hstack([X0, mk.columns(qtns)])
    S = marker_scan(y, X, mk.scan)
    P = S[:, 2:]
    P[~np.isfinite(P)] = 1.0
    qmin = np.array([min(1.0, S[:, q0 + 2 + j].min()) for j in range(len(qtns))])
    return X, S, qmin


# ---- REM -----------------------------------------------------------------------------------------------------

def total_order_key(p):
    """IEEE 754 total order of float64 values as int64 keys."""
    bits = np.asarray(p, dtype=np.float64).view(np.int64)
    return np.where(bits < 0, bits ^ np.int64(0x7FFFFFFFFFFFFFFF), bits)


def select_bin_leads(sz, n_lead, pvalue, gpos):
    m = len(pvalue)
    if n_lead == 0 or m == 0:
        return []
    key = total_order_key(pvalue)
    binkey = np.floor_divide(np.asarray(gpos[:m], dtype=np.int64), sz)
    order = np.lexsort((np.arange(m), key, binkey))
    reps = [int(i) for k, i in enumerate(order) if k == 0 or binkey[i] != binkey[order[k - 1]]]
    reps.sort(key=lambda i: key[i])                   # stable: ties keep bin order
    return sorted(reps[:n_lead])


def solve_ridge_ladder(A, b):
    k = A.shape[0]
    for ridge in (0.0, 1e-10, 1e-8, 1e-6):
        try:
            L = np.linalg.cholesky(A + ridge * np.eye(k))
        except np.linalg.LinAlgError:
            continue
        return np.linalg.solve(L.T, np.linalg.solve(L, b))
    try:
        return np.linalg.solve(A, b)
    except np.linalg.LinAlgError:
        return None


def ll_score(y, X, pool, start=-5.0, end=5.0, step=0.1, svd_eps=1e-8):
    """-2 times the best maximum likelihood over the delta grid; None when no point gives a finite value."""
    n, k = X.shape
    L = pool.shape[1]
    if L > 0:
        var_bad = n < 2 or any(not (np.isfinite(c).all() and np.var(c, ddof=1) > 0
                                    and np.isfinite(np.var(c, ddof=1))) for c in pool.T)
        if var_bad:
            start = end = 100.0
    r, d = 0, np.zeros(0)
    U1X, U1y, X2, y2 = np.zeros((0, k)), np.zeros(0), X, y
    if L > 0:
        U, s, _ = np.linalg.svd(pool, full_matrices=False)
        keep = s > svd_eps
        U1, d = U[:, keep], s[keep] ** 2
        r = U1.shape[1]
        if r:
            U1X, U1y = U1.T @ X, U1.T @ y
            X2, y2 = X - U1 @ U1X, y - U1 @ U1y
    X2X2, X2y2 = X2.T @ X2, X2.T @ y2
    best = -math.inf
    v, limit = start, end + 1e-12
    while v <= limit:
        delta = math.exp(v) if v < 709.8 else math.inf
        if 0.0 < delta < math.inf:
            t = d + delta
            ok = np.isfinite(t) & (t > 0)
            w = 1.0 / t[ok]
            logdet = float(np.log(t[ok]).sum())
            A = (U1X[ok].T * w) @ U1X[ok] + X2X2 / delta
            b = U1X[ok].T @ (w * U1y[ok]) + X2y2 / delta
            beta = solve_ridge_ladder(A, b)
            if beta is not None:
                S = float(((U1y - U1X @ beta) ** 2 / (d + delta)).sum() + ((y2 - X2 @ beta) ** 2).sum() / delta)
                if math.isfinite(S) and S > 0:
                    ll = -0.5 * (n * LN2PI + logdet + (n - r) * math.log(delta)) - 0.5 * (n + n * math.log(S / n))
                    if ll > best:
                        best = ll
        v = v + step
    return -2.0 * best if math.isfinite(best) else None


def rem_best(y, X, mk, pvalues, gpos, bin_sizes, lead_counts):
    """(score, leads) of the first (bin size, lead count) pair with the smallest score."""
    best = None
    for sz in bin_sizes:
        for nl in lead_counts:
            leads = select_bin_leads(sz, nl, pvalues, gpos)
            score = ll_score(y, X, mk.columns(leads))
            score = math.inf if score is None else score
            if best is None or total_order_key(score) < total_order_key(best[0]):
                best = (score, leads)
    return best


# ---- SUPER ---------------------------------------------------------------------------------------------------

def super_prune(G, pvalue, thr=0.7):
    n, m = G.shape
    keep = np.ones(m, dtype=bool)
    if m == 0 or n == 0:
        return keep
    E = G - G.mean(axis=0)
    sd = np.sqrt((E * E).sum(axis=0) / (n - 1)) if n > 1 else np.zeros(m)
    for i in range(m - 1):
        if not keep[i]:
            continue
        for j in range(i + 1, m):
            if not keep[j]:
                continue
            den = (sd[i] * (n - 1)) * sd[j]
            r = (E[:, i] @ E[:, j]) / den if (math.isfinite(den) and den > 0) else math.nan
            if not (r >= thr or r <= -thr):
                continue
            if pvalue[i] >= pvalue[j]:
                keep[i] = False
            else:
                keep[j] = False
                break
    return keep


# ---- driver --------------------------------------------------------------------------------------------------

def farmcpu(y, x_cov, chrom, pos, packed, n_samples, row_flip, row_maf, sample_indices=None, row_indices=None,
            threshold=0.05, max_iter=30, qtn_bound=None, nbin=5, szbin=DEFAULT_SZBIN, progress=None):
    """Runs FarmCPU; returns a dict with the final pseudo-QTNs, the number of iterations run, the progress reports
    and the final table's columns (beta, se, pwald, plrt)."""
    y = np.asarray(y, dtype=np.float64)
    n = len(y)
    X0 = np.hstack([np.ones((n, 1)), np.asarray(x_cov, dtype=np.float64).reshape(n, -1)])
    mk = Markers(packed, n_samples, row_indices, sample_indices, row_flip, row_maf)
    m = mk.m
    marker_threshold = threshold / m
    max_iter = max(max_iter, 1)
    lead_counts = lead_counts_of(qtn_bound_of(n, qtn_bound), nbin)
    bins = bin_sizes_of(szbin)
    gpos = global_positions(chrom, pos)
    q0 = X0.shape[1]
    qtns, reports, iterations = [], [], 0
    for t in range(max_iter):
        iterations = t + 1
        X, S, qmin = scan_step(y, X0, mk, qtns)
        p = X.shape[1]
        mp = S[:, p + 2].copy()
        for j, r in enumerate(qtns):
            mp[r] = qmin[j]
        if not np.any(np.isfinite(mp) & (mp <= marker_threshold)):
            reports.append((t + 1, max_iter))
            break
        _, leads = rem_best(y, X, mk, mp, gpos, bins, lead_counts)
        cand = sorted(set(qtns) | set(leads))
        if t >= 1:
            known = set(qtns)
            cand = [c for c in cand if (np.isfinite(mp[c]) and mp[c] < marker_threshold) or c in known]
        if cand:
            keep = super_prune(mk.columns(cand), mp[cand], 0.7)
            new = [c for c, k in zip(cand, keep) if k]
        else:
            new = []
        reports.append((t + 1, max_iter))
        if new == qtns:
            break
        qtns = new
    X, S, qmin = scan_step(y, X0, mk, qtns)
    p = X.shape[1]
    beta, se, pwald = S[:, 0].copy(), S[:, 1].copy(), S[:, p + 2].copy()
    for j, r in enumerate(qtns):
        if np.isfinite(qmin[j]):
            pwald[r] = qmin[j]
    df = n - p - 1
    plrt = np.array([final_plrt(b, s, n, df) for b, s in zip(beta, se)])
    return dict(qtns=qtns, iterations=iterations, reports=reports, beta=beta, se=se, pwald=pwald, plrt=plrt,
                q0=q0, X0=X0)


def final_plrt(beta, se, n, df):
    if df <= 0 or not math.isfinite(beta) or not (math.isfinite(se) and se > 0):
        return math.nan
    t = beta / se
    t2 = t * t
    if not math.isfinite(t2):
        return math.nan
    lr = n * math.log(1.0 + t2 / df)
    if not (math.isfinite(lr) and lr > 0):
        return 1.0
    a = special.erfc(math.sqrt(lr * 0.5))
    return min(1.0, max(TINY, a)) if math.isfinite(a) else 1.0


# ---- table text ----------------------------------------------------------------------------------------------

def fixed4(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.4f}"


def sci4(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    mant, exp = f"{v:.4e}".split("e")
    return f"{mant}e{int(exp)}"


def table_lines(chrom, pos, allele0, allele1, maf, beta, se, pwald, plrt):
    return [f"{c}\t{p}\t{a0}\t{a1}\t{fixed4(float(np.float32(f)))}\t{fixed4(b)}\t{fixed4(s)}\t{sci4(pw)}\t{sci4(pl)}\n"
            for c, p, a0, a1, f, b, s, pw, pl in zip(chrom, pos, allele0, allele1, maf, beta, se, pwald, plrt)]


# ---- simulated data ------------------------------------------------------------------------------------------

def pack_dosages(D):
    """(m, n) dosages (0, 1, 2, or -1 for missing) as (m, ceil(n/4)) packed bytes."""
    m, n = D.shape
    code = np.select([D == 0, D == 1, D == 2], [0, 2, 3], 1).astype(np.uint8)
    pad = (-n) % 4
    code = np.hstack([code, np.zeros((m, pad), dtype=np.uint8)]).reshape(m, -1, 4)
    return (code[..., 0] | code[..., 1] << 2 | code[..., 2] << 4 | code[..., 3] << 6).astype(np.uint8)


def simulate(n, m, causal, effects, seed=0, missing=0.01, n_chrom=3, n_cov=1):
    """Packed genotypes with missing calls and a trait with planted causal markers; returns the keyword arguments
    of farmcpu_packed_to_tsv (without out_tsv)."""
    rng = np.random.default_rng(seed)
    f = rng.uniform(0.1, 0.5, m)
    D = rng.binomial(2, f[:, None], size=(m, n)).astype(np.int64)
    D[rng.random((m, n)) < missing] = -1
    Dc = np.where(D < 0, 2 * f[:, None], D)
    x_cov = rng.normal(size=(n, n_cov))
    y = x_cov @ rng.normal(size=n_cov) + rng.normal(size=n)
    for c, e in zip(causal, effects):
        y += e * (Dc[c] - Dc[c].mean())
    per = -(-m // n_chrom)
    chrom = [str(1 + i // per) for i in range(m)]
    pos = [1000 * (i % per) + 1 for i in range(m)]
    obs = D >= 0
    maf = (np.where(obs, D, 0).sum(axis=1) / np.maximum(2 * obs.sum(axis=1), 1)).astype(np.float32)
    return dict(y=y, x_cov=x_cov, chrom=chrom, pos=pos, allele0=["A"] * m, allele1=["G"] * m,
                packed=pack_dosages(D), n_samples=n, row_flip=np.zeros(m, dtype=bool), row_maf=maf)
