"""Benchmark of the streamed linear-model scan: lm_stream_bed_to_tsv against plink2 --glm on the same PLINK fileset
(5,000 samples x 500,000 variants, a quantitative phenotype and 3 covariates), with the same thread count.

Usage: python bench/bench_lm.py [--samples N] [--variants M] [--threads T] [--dir /tmp/tavrel_bench_lm]
The fileset is generated once under --dir and reused by later runs.
"""
import argparse
import os
import shutil
import subprocess
import time

# NumPy's own OpenBLAS threads would otherwise spin beside the scan in this process; NumPy does no heavy work here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tavrel


def make_fileset(prefix, n, m, seed=1, block=20000):
    """Random genotypes (per-variant allele frequency in [0.05, 0.5], no missing calls) written as BED/BIM/FAM,
    with a phenotype that depends on a few variants and on the covariates."""
    rng = np.random.default_rng(seed)
    bps = (n + 3) // 4
    cov = rng.normal(size=(n, 3))
    y = cov @ np.array([0.5, -0.2, 0.1]) + rng.normal(size=n)
    code_of = np.array([0b00, 0b10, 0b11], np.uint8)
    with open(prefix + ".bed", "wb") as bed, open(prefix + ".bim", "w") as bim:
        bed.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, block):
            k = min(block, m - start)
            p = rng.uniform(0.05, 0.5, size=(k, 1))
            g = (rng.random((k, n)) < p).astype(np.uint8) + (rng.random((k, n)) < p).astype(np.uint8)
            if start == 0:
                y += 0.3 * g[:5].sum(axis=0)
            codes = np.zeros((k, 4 * bps), np.uint8)
            codes[:, :n] = code_of[g]
            packed = codes[:, 0::4] | (codes[:, 1::4] << 2) | (codes[:, 2::4] << 4) | (codes[:, 3::4] << 6)
            bed.write(packed.tobytes())
            bim.write("".join(f"{1 + (start + i) // 50000}\tv{start + i}\t0\t{start + i + 1}\tA\tG\n"
                              for i in range(k)))
    with open(prefix + ".fam", "w") as fam:
        for i in range(n):
            fam.write(f"f{i}\ts{i}\t0\t0\t0\t{y[i]:.17g}\n")
    with open(prefix + ".cov", "w") as f:
        f.write("#FID\tIID\tC1\tC2\tC3\n")
        for i in range(n):
            f.write(f"f{i}\ts{i}\t" + "\t".join(f"{v:.17g}" for v in cov[i]) + "\n")
    np.save(prefix + ".y.npy", y)
    np.save(prefix + ".cov.npy", cov)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--variants", type=int, default=500000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_lm")
    ap.add_argument("--repeats", type=int, default=3, help="runs per tool; the best time counts")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    prefix = os.path.join(args.dir, f"lm_{args.samples}x{args.variants}")
    if not os.path.exists(prefix + ".cov.npy"):
        t = time.perf_counter()
        make_fileset(prefix, args.samples, args.variants)
        print(f"generated {prefix} in {time.perf_counter() - t:.1f} s")
    y = np.load(prefix + ".y.npy")
    x = np.column_stack([np.ones(len(y)), np.load(prefix + ".cov.npy")])
    out = prefix + ".tavrel.tsv"

    # Warm the page cache for both tools alike.
    with open(prefix + ".bed", "rb") as f:
        while f.read(1 << 24):
            pass

    ours = float("inf")
    for _ in range(args.repeats):
        t = time.perf_counter()
        written, scanned = tavrel.lm_stream_bed_to_tsv(prefix, y, x, None, out, threads=args.threads)
        ours = min(ours, time.perf_counter() - t)
    print(f"tavrel lm_stream_bed_to_tsv: {ours:.2f} s ({written} rows of {scanned} variants, threads={args.threads})")

    plink2 = shutil.which("plink2")
    if plink2 is None:
        print("plink2 not found: no peer time")
        return
    peer = float("inf")
    for _ in range(args.repeats):
        t = time.perf_counter()
        subprocess.run([plink2, "--bfile", prefix, "--covar", prefix + ".cov", "--glm", "hide-covar",
                        "--threads", str(args.threads), "--out", prefix + ".plink2"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peer = min(peer, time.perf_counter() - t)
    print(f"plink2 --glm hide-covar:     {peer:.2f} s (threads={args.threads})")
    print(f"ratio plink2 / tavrel: {peer / ours:.2f}x (best of {args.repeats} each)")


if __name__ == "__main__":
    main()
