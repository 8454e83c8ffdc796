"""NumPy references of the admixture formulas (EM step, log-likelihood, Adam step) and test data."""
import numpy as np

H_CLAMP = {np.float64: (1e-12, 1 - 1e-12), np.float32: (1e-6, 0.999999)}
D_ZERO = {np.float64: 1e-14, np.float32: 1e-8}


def em_step(G, P, Q, dtype=np.float64):
    """One EM step in matrix form, every quantity in `dtype`."""
    dt = np.dtype(dtype).type
    P = P.astype(dt)
    Q = Q.astype(dt)
    miss = G == 3
    g = G.astype(dt)
    lo, hi = H_CLAMP[dt]
    H = np.clip(P @ Q.T, dt(lo), dt(hi))
    a = np.where(miss, dt(0), g / H)
    b = np.where(miss, dt(0), (dt(2) - g) / (dt(1) - H))
    A = a @ Q
    B = b @ Q
    d = (A - B) * P + B
    with np.errstate(divide="ignore", invalid="ignore"):
        pe = np.where(np.abs(d) < dt(D_ZERO[dt]), P, P * A / d)
    pe = np.clip(pe, dt(1e-5), dt(0.99999))
    c = (dt(2) * (~miss).sum(0)).astype(dt)
    S = (a - b).T @ P + b.sum(0)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.where(c[:, None] > 0, Q * S / c[:, None], Q)
    r = np.clip(r, dt(1e-5), dt(0.99999))
    t = r.sum(1, keepdims=True)
    ok = np.isfinite(t) & (t > 0)
    qe = np.where(ok, r / np.where(ok, t, 1), dt(1) / P.shape[1])
    return pe.astype(dt), qe.astype(dt)


def loglikelihood(G, P, Q, single=False):
    """The clamped log-likelihood: h in float32 (clamped to [1e-6, 0.999999]) when `single`, else float64."""
    if single:
        H = np.clip(P.astype(np.float32) @ Q.astype(np.float32).T, np.float32(1e-6), np.float32(0.999999))
        H = H.astype(np.float64)
    else:
        H = np.clip(P @ Q.T, 1e-12, 1 - 1e-12)
    g = G.astype(np.float64)
    terms = np.log(1 - H) * (2 - g) + np.log(H) * g
    return float(np.where(G == 3, 0.0, terms).sum())


def adam_step(x, y, m, v, alpha, beta1, beta2, eps, t, is_q, dtype=np.float64):
    """One Adam step of the family (t saturated at 2**31 - 1), all arithmetic in `dtype`."""
    dt = np.dtype(dtype).type
    x, y, m, v = (np.asarray(a, dt) for a in (x, y, m, v))
    alpha, beta1, beta2, eps = (dt(s) for s in (alpha, beta1, beta2, eps))
    tt = dt(min(t, 2**31 - 1))
    thr = dt(1e-14 if dt is np.float64 else 1e-8)
    one = dt(1)

    def corr(beta):
        d = one - beta ** tt
        return one if abs(d) < thr else one / d

    c1, c2 = corr(beta1), corr(beta2)
    d = y - x
    m1 = (one - beta1) * d + beta1 * m
    v1 = (one - beta2) * d * d + beta2 * v
    x1 = c1 * m1 * alpha / (np.sqrt(c2 * v1) + eps) + x
    x1 = np.minimum(np.maximum(x1, dt(1e-5)), dt(0.99999))
    if is_q:
        s = x1.sum(1, keepdims=True)
        ok = np.isfinite(s) & (s > 0)
        x1 = np.where(ok, x1 / np.where(ok, s, 1), one / x.shape[1])
    return x1.astype(dt), m1.astype(dt), v1.astype(dt)


def random_em_data(m=300, n=50, K=3, seed=0, missing=0.1):
    """Random G with missing calls, an all-missing SNP (row 5) and sample (column 7), a P entry 0 at (3, 1)."""
    rng = np.random.default_rng(seed)
    G = rng.integers(0, 3, (m, n)).astype(np.uint8)
    G[rng.random((m, n)) < missing] = 3
    G[5, :] = 3
    G[:, 7] = 3
    P = rng.uniform(0.05, 0.95, (m, K))
    P[3, 1] = 0.0
    Q = rng.dirichlet(np.ones(K), n)
    return G, P, Q


def balding_nichols(m, n, K, fst, alpha, missing, seed):
    """Genotypes under the Balding–Nichols model with Dirichlet(alpha) ancestry; returns G, true P, true Q."""
    rng = np.random.default_rng(seed)
    anc = rng.uniform(0.1, 0.9, m)
    a = anc * (1 - fst) / fst
    b = (1 - anc) * (1 - fst) / fst
    P = np.clip(rng.beta(a[:, None], b[:, None], (m, K)), 1e-3, 1 - 1e-3)
    Q = rng.dirichlet(np.full(K, alpha), n)
    H = P @ Q.T
    G = rng.binomial(2, H).astype(np.uint8)
    G[rng.random((m, n)) < missing] = 3
    return G, P, Q
