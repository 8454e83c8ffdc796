"""Benchmark of the mixed-model chunk scans on rotated variants: lmm_assoc_chunk_f32 (fixed ratio) against a
vectorised NumPy computation of the same statistics (one batched product per chunk), and lmm_reml_chunk_f32
(a Brent search per variant) at 1 and T threads. Synthetic rotated data: the scans' cost does not depend on
where U came from.

Usage: python bench/bench_lmm_chunk.py [--samples N] [--variants M] [--covariates P] [--threads T]
"""
import argparse
import math
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tavrel  # noqa: E402
from benchdata import best_time_and_result  # noqa: E402


def numpy_fixed_ratio(s, xcov, y, x, g):
    """beta and se of every variant at lambda = 10**x, float64, batched."""
    n, p = xcov.shape
    w = 1.0 / (s + 10.0 ** x)
    A = xcov.T @ (xcov * w[:, None]) + 1e-6 * np.eye(p)
    c = xcov.T @ (w * y)
    beta0 = np.linalg.solve(A, c)
    gw = g.astype(np.float64) * w
    a = gw @ xcov
    d = np.einsum("ij,ij->i", gw, g) - np.einsum("ij,ji->i", a, np.linalg.solve(A, a.T))
    num = gw @ y - a @ beta0
    rss1 = np.maximum(float(y @ (w * y)) - (num * num / d + c @ beta0), 0.0)
    return num / d, np.sqrt(rss1 / (n - p - 1) / d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=20000)
    ap.add_argument("--covariates", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    n, m, p, T = args.samples, args.variants, args.covariates, args.threads
    rng = np.random.default_rng(1)
    s = np.sort(rng.gamma(0.5, 2.0, n))
    xcov = rng.normal(size=(n, p))
    y = rng.normal(size=n)
    g = rng.normal(size=(m, n)).astype(np.float32)
    x = math.log10(0.8)

    for threads in sorted({1, T}):
        ours, out = best_time_and_result(lambda: tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g, threads=threads),
                                         args.repeats)
        print(f"tavrel lmm_assoc_chunk_f32 n={n} m={m} p={p} threads={threads}: {ours:.3f} s")
    peer, (beta, se) = best_time_and_result(lambda: numpy_fixed_ratio(s, xcov, y, x, g), args.repeats)
    print(f"NumPy batched fixed-ratio (OPENBLAS_NUM_THREADS=1): {peer:.3f} s; ratio ours/peer at threads={T}: "
          f"{ours / peer:.2f}; max |beta diff|/se {np.max(np.abs(out[:, 0] - beta) / se):.1e} (float32 weights)")

    mr = max(1, m // 20)
    for threads in sorted({1, T}):
        t, _ = best_time_and_result(lambda: tavrel.lmm_reml_chunk_f32(s, xcov, y, -5.0, 5.0, g[:mr], threads=threads),
                                    1)
        print(f"tavrel lmm_reml_chunk_f32 n={n} m={mr} p={p} threads={threads}: {t:.3f} s "
              f"({t / mr * 1e3:.2f} ms per variant)")


if __name__ == "__main__":
    main()
