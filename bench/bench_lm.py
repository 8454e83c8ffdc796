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
from benchdata import write_random_bed  # noqa: E402


def make_fileset(prefix, n, m, seed=1):
    """Random genotypes (allele frequency uniform on [0.05, 0.5], no missing calls) written as BED/BIM/FAM, with a
    phenotype that depends on the first five variants and on three covariates."""
    rng = np.random.default_rng(seed + 1)
    cov = rng.normal(size=(n, 3))
    y = cov @ np.array([0.5, -0.2, 0.1]) + rng.normal(size=n)

    def add_effects(start, dosages):
        if start == 0:
            y[:] += 0.3 * dosages[:5].sum(axis=0)

    write_random_bed(prefix, n, m, seed=seed, freq=(0.05, 0.5), missing=0.0, chromosomes=max(1, m // 50000),
                     phenotypes=y, on_chunk=add_effects)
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
