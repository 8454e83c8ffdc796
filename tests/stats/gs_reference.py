"""NumPy references of the genomic-prediction entries: a random packed payload and the standardised marker matrix
by the float32 rule of the rrBLUP input stage."""
import numpy as np

from conftest import pack_codes


def random_payload(n, m, seed, missing=0.05, maf_high=0.6):
    """Codes (m, n) from Hardy-Weinberg frequencies with `missing` calls, their packed bytes, a float32 MAF per row
    (partly above 0.5 and partly 0, to reach the clamps) and random flips."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.05, 0.5, m)
    u = rng.random((m, n))
    codes = np.where(u < p[:, None] ** 2, 3, np.where(u < p[:, None] ** 2 + 2 * p[:, None] * (1 - p[:, None]), 2, 0))
    codes = codes.astype(np.uint8)
    codes[rng.random((m, n)) < missing] = 1
    maf = rng.uniform(0.0, maf_high, m).astype(np.float32)
    maf[1:4] = [0.0, 0.7, 0.5]
    flip = rng.random(m) < 0.3
    return codes, pack_codes(codes), maf, flip


def standardized_matrix(codes, maf, flip, std_eps=1e-12):
    """X (n, m) in float64 from the float32 rule: p = clamp(maf, 0, 0.5), mean 2p, inverse sd 1/sqrt(2p(1-p)) or 0,
    missing = 0; (X, inverse sd)."""
    x = np.choose(codes, [0, 0, 1, 2]).astype(np.float32)
    x[flip] = 2 - x[flip]
    p = np.clip(maf, 0, 0.5).astype(np.float32)
    mu = (np.float32(2) * p).astype(np.float32)
    v = ((np.float32(1) - p) * (np.float32(2) * p)).astype(np.float32)
    thr = np.float32(max(std_eps, 1e-12))
    inv = np.where(v > thr, np.float32(1) / np.sqrt(np.where(v > 0, v, 1)), 0).astype(np.float32)
    X = ((x - mu[:, None]) * inv[:, None]).astype(np.float32)
    X[codes == 1] = 0
    return X.T.astype(np.float64), inv
