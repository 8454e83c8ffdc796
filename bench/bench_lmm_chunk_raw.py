"""The mixed-model chunk scans from raw variant rows against NumPy's float32 rotation followed by the scans on
rotated rows (the peer: the same tests, rotation by the BLAS back end through NumPy).

    python3 bench/bench_lmm_chunk_raw.py [--samples 2000] [--variants 2048] [--threads 0] [--repeat 3]

Prints, per scan, our time, the peer's time and the ratio (ours / peer), and the largest difference of the two.
"""
import argparse

import numpy as np

import tavrel
from benchdata import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=2048)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n, m, t = args.samples, args.variants, args.threads
    rng = np.random.default_rng(1)
    Z = rng.binomial(2, 0.3, size=(n, 2000)).astype(np.float64)
    Z -= Z.mean(0)
    s, U = np.linalg.eigh(Z @ Z.T / Z.shape[1])
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = Z[:, :50] @ rng.normal(size=50) * 0.1 + rng.normal(size=n)
    xcov, y_rot = U.T @ X, U.T @ y
    u_t = np.ascontiguousarray(U.T, dtype=np.float32)
    snp = rng.binomial(2, 0.3, size=(m, n)).astype(np.float32)
    lbd, nullml, _ = tavrel.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)
    x = float(np.log10(lbd))

    def report(name, ours, peer):
        t_ours = best_of(ours, args.repeat)
        t_peer = best_of(peer, args.repeat)
        diff = float(np.nanmax(np.abs(ours()[:, :2] - peer()[:, :2])))
        print(f"{name:36s} ours {t_ours:8.3f} s   peer {t_peer:8.3f} s   ratio {t_ours / t_peer:5.2f}   "
              f"max |diff| beta/se {diff:.2e}")

    report("lmm_assoc_chunk_from_snp_f32",
           lambda: tavrel.lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, x, snp, u_t, threads=t, nullml=nullml),
           lambda: tavrel.lmm_assoc_chunk_f32(s, xcov, y_rot, x, snp @ u_t.T, threads=t, nullml=nullml))
    sub = snp[: max(1, m // 8)]
    report(f"lmm_reml_chunk_from_snp_f32 ({len(sub)} rows)",
           lambda: tavrel.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5.0, 5.0, sub, u_t, threads=t, nullml=nullml),
           lambda: tavrel.lmm_reml_chunk_f32(s, xcov, y_rot, -5.0, 5.0, sub @ u_t.T, threads=t, nullml=nullml))


if __name__ == "__main__":
    main()
