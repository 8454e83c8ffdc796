"""Benchmark of the low-rank (FaST-LMM) chunk scans on random data.

fastlmm_assoc_chunk_f32 is timed against the same fixed-ratio GLS written with batched NumPy (every variant's
(p+1) x (p+1) normal matrix stacked and solved at once); fastlmm_reml_chunk_f32 has no peer here (a per-variant
Brent search in Python would take minutes) and its time per variant is printed.

Usage: python bench/bench_fastlmm_chunk.py [--samples N] [--components K] [--variants M] [--threads T]
"""
import argparse
import math
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tavrel  # noqa: E402
from benchdata import best_time_and_result  # noqa: E402


def problem(n, k, p, m, seed=0):
    rng = np.random.default_rng(seed)
    U1, _ = np.linalg.qr(rng.normal(size=(n, k)))
    s = np.sort(rng.uniform(0.1, 5.0, k))[::-1].copy()
    X = np.column_stack([np.ones(n), rng.normal(size=(n, p - 1))])
    y = X @ rng.normal(size=p) + U1 @ (rng.normal(size=k) * np.sqrt(s)) + rng.normal(size=n)
    G = rng.binomial(2, 0.3, size=(m, n)).astype(np.float32)
    return U1, s, X, y, G


def numpy_fixed_ratio(s, u1x, u2x, u1y, u2y, x, a, r):
    """beta, se, p_wald of every variant, batched."""
    from scipy.special import erfc
    lbd = 10.0 ** x
    q = 1.0 / lbd
    w = 1.0 / (s + lbd)
    a = a.astype(np.float64)
    r = r.astype(np.float64)
    m, p = len(a), u1x.shape[1]
    n = len(u2y)
    A = np.empty((m, p + 1, p + 1))
    A[:, :p, :p] = u1x.T @ (u1x * w[:, None]) + q * (u2x.T @ u2x)
    cross = (a * w) @ u1x + q * (r @ u2x)
    A[:, p, :p] = cross
    A[:, :p, p] = cross
    A[:, p, p] = (a * a) @ w + q * np.einsum("ij,ij->i", r, r)
    A += 1e-6 * np.eye(p + 1)
    rhs = np.empty((m, p + 1))
    rhs[:, :p] = u1x.T @ (w * u1y) + q * (u2x.T @ u2y)
    rhs[:, p] = (a * w) @ u1y + q * (r @ u2y)
    beta = np.linalg.solve(A, rhs[:, :, None])[:, :, 0]
    rho = u1y[None, :] - beta[:, :p] @ u1x.T - a * beta[:, p:]
    phi = u2y[None, :] - beta[:, :p] @ u2x.T - r * beta[:, p:]
    rss = (rho * rho) @ w + q * np.einsum("ij,ij->i", phi, phi)
    inv_pp = np.linalg.inv(A)[:, p, p]
    se = np.sqrt(rss / (n - p - 1) * inv_pp)
    return beta[:, p], se, erfc(np.abs(beta[:, p] / se) / math.sqrt(2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=20000)
    ap.add_argument("--components", type=int, default=500)
    ap.add_argument("--covariates", type=int, default=3)
    ap.add_argument("--variants", type=int, default=2000)
    ap.add_argument("--reml-variants", type=int, default=200)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    n, k, p, m = args.samples, args.components, args.covariates, args.variants
    U1, s, X, y, G = problem(n, k, p, m)
    a = (G @ U1).astype(np.float32)
    r = (G - a.astype(np.float64) @ U1.T).astype(np.float32)
    null = (s, U1.T @ X, X - U1 @ (U1.T @ X), U1.T @ y, y - U1 @ (U1.T @ y))
    print(f"n={n} k={k} p={p} threads={args.threads}")

    ours, out = best_time_and_result(lambda: tavrel.fastlmm_assoc_chunk_f32(*null, 0.0, a, r, threads=args.threads),
                                     args.repeats)
    peer, ref = best_time_and_result(lambda: numpy_fixed_ratio(*null, 0.0, a, r), args.repeats)
    diff = np.max(np.abs(out[:, 0] - ref[0]) / np.maximum(np.abs(ref[0]), 1e-12))
    print(f"fixed ratio, {m} variants: tavrel {ours:.3f} s, numpy {peer:.3f} s, ratio {peer / ours:.1f}x "
          f"(max relative beta difference {diff:.1e})")

    mr = min(args.reml_variants, m)
    u1t = np.ascontiguousarray(U1.T, dtype=np.float32)
    for threads in (1, args.threads):
        t, _ = best_time_and_result(
            lambda: tavrel.fastlmm_reml_chunk_f32(*null, G[:mr], u1t, -5.0, 5.0, threads=threads), 1)
        print(f"REML, {mr} variants, threads={threads}: {t:.3f} s ({1e3 * t / mr:.2f} ms per variant)")


if __name__ == "__main__":
    main()
