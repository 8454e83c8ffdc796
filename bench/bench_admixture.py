"""Admixture on in-memory hard calls against NumPy float32 in matrix-product form (OpenBLAS, same threads).

    python3 bench/bench_admixture.py [--variants 100000] [--samples 2000] [--K 5] [--k 20] [--repeat 3]

Prints, per operation, our time, the peer's time and the ratio (ours / peer):
- admx_em_step_inplace_f32 against one NumPy EM step (P·Qᵀ, the ratios and the products A·Q, (a − b)ᵀ·P in blocks
  of variants);
- one admx_adam_optimize_f32 iteration (the difference of runs with 1 and 6 iterations, no check in between, over
  5; both runs end with one log-likelihood) against one NumPy EM step plus the Adam updates of P and Q;
- admx_multiply_at_omega_inplace and admx_multiply_a_omega (k columns) against A.T @ Ω and A @ Ω on a pre-built
  float32 A = where(G == 3, 0, G − 2f) (the SGEMM floor; building A is not timed).
Times are the best of --repeat runs.
"""
import argparse
import os
import time

import numpy as np

import tavrel
from benchdata import best_of

F32 = np.float32


def numpy_em_step(G, P, Q, block=8192):
    """One float32 EM step in matrix-product form, in blocks of variants (bounded temporaries)."""
    m, n = G.shape
    K = P.shape[1]
    p_em = np.empty_like(P)
    S = np.zeros((n, K), F32)
    c = np.zeros(n, F32)
    for lo in range(0, m, block):
        hi = min(m, lo + block)
        g = G[lo:hi]
        miss = g == 3
        gf = g.astype(F32)
        Pb = P[lo:hi]
        H = np.clip(Pb @ Q.T, F32(1e-6), F32(0.999999))
        a = np.where(miss, F32(0), gf / H)
        b = np.where(miss, F32(0), (F32(2) - gf) / (F32(1) - H))
        A = a @ Q
        B = b @ Q
        d = (A - B) * Pb + B
        with np.errstate(divide="ignore", invalid="ignore"):
            p_em[lo:hi] = np.clip(np.where(np.abs(d) < F32(1e-8), Pb, Pb * A / d), F32(1e-5), F32(0.99999))
        S += (a - b).T @ Pb + b.sum(0, dtype=F32)[:, None]
        c += F32(2) * (~miss).sum(0)
    r = np.clip(np.where(c[:, None] > 0, Q * S / np.maximum(c, 1)[:, None], Q), F32(1e-5), F32(0.99999))
    return p_em, r / r.sum(1, keepdims=True)


def numpy_adam(x, y, m, v, lr, t, b1=F32(0.8), b2=F32(0.88), eps=F32(1e-8), renorm=False):
    c1 = F32(1) / (F32(1) - b1 ** t)
    c2 = F32(1) / (F32(1) - b2 ** t)
    d = y - x
    m[:] = (F32(1) - b1) * d + b1 * m
    v[:] = (F32(1) - b2) * d * d + b2 * v
    x[:] = np.clip(c1 * m * lr / (np.sqrt(c2 * v) + eps) + x, F32(1e-5), F32(0.99999))
    if renorm:
        x /= x.sum(1, keepdims=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--variants", type=int, default=100_000)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--K", type=int, default=5)
    ap.add_argument("--k", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    m, n, K, k = args.variants, args.samples, args.K, args.k
    rng = np.random.default_rng(7)
    G = rng.integers(0, 3, (m, n), dtype=np.uint8)
    G[rng.random((m, n), dtype=F32) < 0.02] = 3
    P = rng.uniform(0.05, 0.95, (m, K)).astype(F32)
    Q = rng.dirichlet(np.ones(K), n).astype(F32)
    print(f"G: {m} variants x {n} samples, K = {K}, k = {k}; {os.cpu_count()} logical processors, all threads; "
          f"best of {args.repeat}")
    print(f"{'operation':<58}{'ours s':>9}{'peer s':>9}{'ratio':>8}")

    def row(name, ours, peer):
        print(f"{name:<58}{ours:>9.3f}{peer:>9.3f}{ours / peer:>8.3f}", flush=True)

    p_em, q_em = np.empty_like(P), np.empty_like(Q)
    tavrel.admx_em_step_inplace_f32(G, P, Q, p_em, q_em)
    want_p, want_q = numpy_em_step(G, P, Q)
    assert np.allclose(p_em, want_p, rtol=1e-3, atol=1e-5) and np.allclose(q_em, want_q, atol=1e-4)
    t_em = best_of(lambda: tavrel.admx_em_step_inplace_f32(G, P, Q, p_em, q_em), args.repeat)
    t_np_em = best_of(lambda: numpy_em_step(G, P, Q), args.repeat)
    row("admx_em_step_inplace_f32 vs NumPy EM step", t_em, t_np_em)
    t_em_tiled = best_of(lambda: tavrel.admx_em_step_inplace_f32(G, P, Q, p_em, q_em, tile_cols=512), args.repeat)
    row("admx_em_step_inplace_f32 (tile_cols=512) vs NumPy EM step", t_em_tiled, t_np_em)

    def fit(iters):
        t0 = time.perf_counter()
        tavrel.admx_adam_optimize_f32(G, P, Q, max_iter=iters, check_every=1000)
        return time.perf_counter() - t0

    t_iter = (min(fit(6) for _ in range(args.repeat)) - min(fit(1) for _ in range(args.repeat))) / 5

    def numpy_iteration():
        x_p, x_q = P.copy(), Q.copy()
        zp, zq = np.zeros_like(P), np.zeros_like(Q)
        pe, qe = numpy_em_step(G, x_p, x_q)
        numpy_adam(x_p, pe, zp, zp.copy(), F32(0.005), 1)
        numpy_adam(x_q, qe, zq, zq.copy(), F32(0.005), 1, renorm=True)

    t_np_iter = best_of(numpy_iteration, args.repeat)
    row("admx_adam_optimize_f32, one iteration vs NumPy EM + Adam", t_iter, t_np_iter)
    t_ll = best_of(lambda: tavrel.admx_loglikelihood_f32(G, P, Q), args.repeat)
    print(f"  (one log-likelihood check of the optimiser: {t_ll:.3f} s)")

    f = tavrel.admx_allele_frequency(G)
    A = np.where(G == 3, F32(0), G.astype(F32) - F32(2) * f[:, None])
    om_t = rng.standard_normal((m, k), dtype=F32)
    om_a = rng.standard_normal((n, k), dtype=F32)
    out = np.empty((n, k), F32)
    tavrel.admx_multiply_at_omega_inplace(G, om_t, f, out)
    assert np.allclose(out, A.T @ om_t, rtol=1e-3, atol=1e-2)
    assert np.allclose(tavrel.admx_multiply_a_omega(G, om_a, f), A @ om_a, rtol=1e-3, atol=1e-2)
    t_at = best_of(lambda: tavrel.admx_multiply_at_omega_inplace(G, om_t, f, out), args.repeat)
    t_np_at = best_of(lambda: A.T @ om_t, args.repeat)
    row(f"admx_multiply_at_omega_inplace vs A.T @ Omega (k={k})", t_at, t_np_at)
    t_a = best_of(lambda: tavrel.admx_multiply_a_omega(G, om_a, f), args.repeat)
    t_np_a = best_of(lambda: A @ om_a, args.repeat)
    row(f"admx_multiply_a_omega vs A @ Omega (k={k})", t_a, t_np_a)


if __name__ == "__main__":
    main()
