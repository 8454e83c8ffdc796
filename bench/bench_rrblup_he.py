"""rrBLUP and Haseman–Elston benchmark, one random BED fileset, equal threads T for every contender.

rrBLUP (rrblup_pcg_bed on the prefix, tol 1e-6) against:
- scikit-learn Ridge(alpha=λ, solver="cholesky", fit_intercept=False) on the dense float32 standardised matrix
  (decoded in NumPy by the same float32 rule; the decoding is not timed), β compared to 1e-3 of max|β|;
- the NumPy floor of one iteration, X.T @ (X @ p) on that matrix; ours per iteration is the time difference of
  two calls with 30 and 10 iterations (tol 1e-30) divided by 20.
Haseman–Elston (he_pcg_bed on the prefix, defaults: 32 probes) against `gemma -bfile p -gk 1` plus
`gemma -p pheno -k K -vc 1` on the same fileset (wall times of the processes).
Each contender runs in a fresh process; peak memory is the rise of the resident high-water mark during the timed
call (VmHWM after resetting it through /proc/self/clear_refs); for Ridge the dense matrix it needs is added.

Usage: python3 bench/bench_rrblup_he.py [--n 4000] [--m 50000] [--threads 4] [--lambda 10000] [--skip-gemma]
"""
import argparse
import os
import shutil
import tempfile

from benchdata import cached_phenotyped_bed, gemma_kinship_then_vc, run_json

DATA_DIR = os.path.join(tempfile.gettempdir(), "tavrel_bench_rrblup_he")

PRELUDE = r"""
import json, os, sys, time
import numpy as np

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

def timed(fn):
    base = status_kib("VmRSS")
    reset_peak()
    t = time.perf_counter()
    out = fn()
    sec = time.perf_counter() - t
    return out, sec, (status_kib("VmHWM") - base) / 1024.0

def decoded_matrix(prefix, n_train):
    import tavrel
    packed, _, maf, _, n = tavrel.load_bed_2bit_packed(prefix)
    flip = tavrel.bed_packed_row_flip_mask(packed, n)
    codes = np.stack([(packed >> s) & 3 for s in (0, 2, 4, 6)], axis=-1).reshape(packed.shape[0], -1)[:, :n_train]
    x = np.array([0, 0, 1, 2], np.float32)[codes]
    x[flip] = 2 - x[flip]
    p = np.clip(maf, 0, 0.5).astype(np.float32)
    v = ((np.float32(1) - p) * (np.float32(2) * p)).astype(np.float32)
    inv = np.where(v > np.float32(1e-12), 1 / np.sqrt(np.where(v > 0, v, 1)), 0).astype(np.float32)
    xs = ((x - (2 * p)[:, None]) * inv[:, None]).astype(np.float32)
    xs[codes == 1] = 0
    return np.ascontiguousarray(xs.T)
"""

OURS_RRBLUP = PRELUDE + r"""
import tavrel
prefix, threads, lam = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
y = np.load(prefix + ".y.npy")
train = np.arange(y.size, dtype=np.int64)
kw = dict(lambda_value=lam, threads=threads, blas_threads=threads)
r, sec, mem = timed(lambda: tavrel.rrblup_pcg_bed(prefix, train, y, tol=1e-6, max_iter=1000, **kw))
np.save(prefix + ".beta_ours.npy", r[9])
def run_iters(k):
    t = time.perf_counter()
    tavrel.rrblup_pcg_bed(prefix, train, y, tol=1e-30, max_iter=k, **kw)
    return time.perf_counter() - t
t10 = min(run_iters(10) for _ in range(2))
t30 = min(run_iters(30) for _ in range(2))
print(json.dumps({"seconds": sec, "peak_mib": mem, "iterations": r[4], "per_iter": (t30 - t10) / 20}))
"""

SKLEARN = PRELUDE + r"""
from sklearn.linear_model import Ridge
prefix, lam = sys.argv[1], float(sys.argv[2])
y = np.load(prefix + ".y.npy")
X = decoded_matrix(prefix, y.size)
yc = (y - y.mean()).astype(np.float32)
model, sec, mem = timed(lambda: Ridge(alpha=lam, solver="cholesky", fit_intercept=False).fit(X, yc))
beta = np.load(prefix + ".beta_ours.npy")
coef = model.coef_.astype(np.float64)
err = float(np.abs(beta - coef).max() / np.abs(coef).max())
p = np.random.default_rng(0).normal(size=X.shape[1]).astype(np.float32)
def floor_once():
    t = time.perf_counter()
    X.T @ (X @ p)
    return time.perf_counter() - t
floor = min(floor_once() for _ in range(5))
# Ridge cannot run without the dense matrix: it counts towards its memory.
print(json.dumps({"seconds": sec, "peak_mib": mem + X.nbytes / 2**20, "beta_rel_err": err,
                  "floor_per_iter": floor}))
"""

OURS_HE = PRELUDE + r"""
import tavrel
prefix, threads = sys.argv[1], int(sys.argv[2])
y = np.load(prefix + ".y.npy")
train = np.arange(y.size, dtype=np.int64)
r, sec, mem = timed(lambda: tavrel.he_pcg_bed(prefix, train, y, threads=threads, blas_threads=threads))
print(json.dumps({"seconds": sec, "peak_mib": mem, "sigma_g2": r[0], "sigma_e2": r[1], "h2": r[2]}))
"""


def make_fileset(n, m):
    return cached_phenotyped_bed(DATA_DIR, "gs", n, m, seed=5)


def gemma_he(prefix, threads):
    total, t_gk, log = gemma_kinship_then_vc(prefix, threads, DATA_DIR, 1, "he")
    return total, t_gk, log.split("## sigma2 estimates =")[1].split("\n")[0].split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=4000)
    ap.add_argument("--m", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--lambda", dest="lam", type=float, default=10000.0)
    ap.add_argument("--skip-gemma", action="store_true")
    a = ap.parse_args()
    prefix = make_fileset(a.n, a.m)
    print(f"n_train = {a.n}, m = {a.m}, threads = {a.threads}, lambda = {a.lam}")

    ours = run_json(OURS_RRBLUP, prefix, a.threads, a.lam, threads=a.threads)
    sk = run_json(SKLEARN, prefix, a.lam, threads=a.threads)
    print(f"rrBLUP ours   {ours['seconds']:8.2f} s  peak {ours['peak_mib']:8.1f} MiB  ({ours['iterations']} iterations)")
    print(f"sklearn Ridge {sk['seconds']:8.2f} s  peak {sk['peak_mib']:8.1f} MiB  max|dβ|/max|β| = "
          f"{sk['beta_rel_err']:.2e}")
    print(f"  speed-up sklearn/ours = {sk['seconds'] / ours['seconds']:.2f}x, memory ours/sklearn = "
          f"{ours['peak_mib'] / max(sk['peak_mib'], 1e-9):.3f}")
    print(f"per iteration: ours {ours['per_iter'] * 1e3:.1f} ms, NumPy floor X.T @ (X @ p) "
          f"{sk['floor_per_iter'] * 1e3:.1f} ms, ratio ours/floor = {ours['per_iter'] / sk['floor_per_iter']:.2f}")

    he = run_json(OURS_HE, prefix, a.threads, threads=a.threads)
    print(f"HE ours       {he['seconds']:8.2f} s  peak {he['peak_mib']:8.1f} MiB  sigma2 = "
          f"{he['sigma_g2']:.4f} {he['sigma_e2']:.4f}")
    if not a.skip_gemma and shutil.which("gemma"):
        total, t_gk, sigma = gemma_he(prefix, a.threads)
        print(f"GEMMA -gk 1 + -vc 1 {total:8.2f} s (-gk {t_gk:.2f} s)  sigma2 = {' '.join(sigma)}")
        print(f"  speed-up GEMMA/ours = {total / he['seconds']:.2f}x")


if __name__ == "__main__":
    main()
