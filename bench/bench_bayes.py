"""Bayes samplers: seconds per Gibbs iteration of the dense function and of the packed function on both routes,
against the memory floor and a NumPy per-marker Gibbs loop (no installed peer runs these samplers).

- floor: one single-threaded NumPy M @ v over the float64 marker matrix (every iteration must read every marker
  row once);
- dense: bayesX(y, M); pre-decoded: bayesX_packed(...) with the defaults (the matrix fits the pre-decode limits);
- streamed: bayesX_packed in a child process with TQ_BAYES_PACKED_PREDECODE=0 (read once per process);
- NumPy: the BayesA marker sweep written per marker in NumPy (x @ e, one normal draw, e += d·x).

Per-iteration times are differences of two chain lengths ((t(long) − t(short)) / extra iterations), so set-up and
pre-decoding are not counted.

The first table line is the headline: bayesa per iteration on the dense route (ours) against the floor (the peer),
with their ratio.

Usage: python3 bench/bench_bayes.py [n] [m] [m_streamed]   (defaults 2000, 20000, 200000)
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's BLAS on one thread (read when NumPy loads)

import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tavrel  # noqa: E402

SHORT, LONG = 2, 8


def make_packed(n, m, seed=1):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.05, 0.5, m).astype(np.float32)
    codes = np.array([0, 2, 3], dtype=np.uint8)[rng.binomial(2, p[:, None], size=(m, n))]
    padded = np.zeros((m, 4 * ((n + 3) // 4)), dtype=np.uint8)
    padded[:, :n] = codes
    packed = (padded[:, 0::4] | (padded[:, 1::4] << 2) | (padded[:, 2::4] << 4) | (padded[:, 3::4] << 6))
    mean = (2 * p).astype(np.float32)
    inv_sd = (1 / np.sqrt(2 * p * (1 - p))).astype(np.float32)
    flip = np.zeros(m, dtype=bool)
    return codes, packed.astype(np.uint8), flip, p, mean, inv_sd


def standardized(codes, mean, inv_sd):
    table = np.stack([(np.float32(v) - mean) * inv_sd for v in (0, 0, 1, 2)], axis=1)
    table[:, 1] = 0
    return np.take_along_axis(table, codes.astype(np.int64), axis=1).astype(np.float64)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def per_iteration(run, repeat=5):
    """(best time of LONG iterations − best time of SHORT ones) / (LONG − SHORT): set-up not counted. Best of
    `repeat` runs: on a shared machine the least disturbed run is the closest to the cost of the work."""
    def best(k):
        return min(timed(lambda: run(k)) for _ in range(repeat))
    return (best(LONG) - best(SHORT)) / (LONG - SHORT)


def numpy_bayesa_sweep(y, M, iters, seed=1):
    """The BayesA marker sweep and variance updates per marker in NumPy."""
    rng = np.random.default_rng(seed)
    m, n = M.shape
    xx = np.einsum("ij,ij->i", M, M)
    beta = np.zeros(m)
    var_b = np.full(m, 0.01)
    e = y - y.mean()
    var_e = e.var()
    for _ in range(iters):
        w = 1 / var_e
        for j in range(m):
            x = M[j]
            r = x @ e
            c = 1 / var_b[j] + xx[j] * w
            b_new = (r * w + beta[j] * xx[j] * w) / c + rng.standard_normal() / np.sqrt(c)
            e += (beta[j] - b_new) * x
            beta[j] = b_new
        var_b = (beta ** 2 + 0.01) / rng.chisquare(6, m)
        var_e = (e @ e + 1.0) / rng.chisquare(n + 5)
    return beta


CHILD = """
import sys, time, json
import numpy as np
import tavrel
sys.path.insert(0, {bench!r})
from bench_bayes import make_packed, per_iteration
n, m, models = {n}, {m}, {models!r}
codes, packed, flip, maf, mean, inv_sd = make_packed(n, m)
del codes
y = np.random.default_rng(2).normal(size=n)
idx = np.arange(n, dtype=np.int64)
fns = dict(A=tavrel.bayesa_packed, B=tavrel.bayesb_packed, Cpi=tavrel.bayescpi_packed)
out = {{}}
for model in models:
    out[model] = per_iteration(lambda k: fns[model](y, packed, n, flip, maf, mean, inv_sd, idx, n_iter=k,
                                                    burnin=k - 1, threads={threads}, seed=1))
print(json.dumps(out))
"""


def streamed(n, m, models, threads=0):
    code = CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), n=n, m=m, models=models, threads=threads)
    env = dict(os.environ, TQ_BAYES_PACKED_PREDECODE="0")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    m_big = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
    print(f"n = {n}, m = {m}; OpenBLAS threads of NumPy: {os.environ['OPENBLAS_NUM_THREADS']}")
    codes, packed, flip, maf, mean, inv_sd = make_packed(n, m)
    M = standardized(codes, mean, inv_sd)
    del codes
    y = M[:20].sum(0) + np.random.default_rng(2).normal(size=n)
    idx = np.arange(n, dtype=np.int64)
    v = np.ones(n)
    floor = min(timed(lambda: M @ v) for _ in range(10))
    print(f"floor (NumPy M @ v, float64, 1 thread, best of 10): {floor:.4f} s")

    np_iters = 2
    t0 = time.perf_counter()
    numpy_bayesa_sweep(y, M, np_iters)
    numpy_loop = (time.perf_counter() - t0) / np_iters
    print(f"NumPy per-marker BayesA loop: {numpy_loop:.3f} s/iteration")

    dense = dict(A=tavrel.bayesa, B=tavrel.bayesb, Cpi=tavrel.bayescpi)
    headline = per_iteration(lambda k: tavrel.bayesa(y, M, n_iter=k, burnin=k - 1, seed=1))
    print(f"bayesa per iteration (dense)  ours {headline:.4f} s   peer NumPy M @ v (1 thread) {floor:.4f} s   "
          f"ratio {headline / floor:.2f}   (load {os.getloadavg()[0]:.1f}, {os.cpu_count()} logical processors)")
    packed_fns = dict(A=tavrel.bayesa_packed, B=tavrel.bayesb_packed, Cpi=tavrel.bayescpi_packed)
    models = ["A", "B", "Cpi"]
    stream = streamed(n, m, models)
    print(f"{'model':6} {'route':12} {'s/iter':>9} {'/floor':>7} {'NumPy/ours':>10}")
    for model in models:
        t_dense = per_iteration(lambda k: dense[model](y, M, n_iter=k, burnin=k - 1, seed=1))
        t_pre = per_iteration(lambda k: packed_fns[model](y, packed, n, flip, maf, mean, inv_sd, idx, n_iter=k,
                                                          burnin=k - 1, seed=1))
        for route, t in (("dense", t_dense), ("pre-decoded", t_pre), ("streamed", stream[model])):
            print(f"{model:6} {route:12} {t:9.4f} {t / floor:7.2f} {numpy_loop / t:10.1f}")
        print(f"{model:6} streamed / pre-decoded: {stream[model] / t_pre:.2f}")
    del M
    big = streamed(n, m_big, ["A"])
    print(f"A      streamed at m = {m_big}: {big['A']:.3f} s/iteration "
          f"({big['A'] / (floor * m_big / m):.2f} x the floor scaled to m = {m_big})")


if __name__ == "__main__":
    main()
