"""VcfChunkReader over a block-gzipped VCF against plink2's VCF import, one thread each.

The data (2,000 samples x 100,000 biallelic variants, GT only, about 2% missing calls) is generated once under
/tmp/tavrel_bench_vcf: random genotypes written as a PLINK set and exported by `plink2 --export vcf bgz`. Ours reads
the whole file in chunks of 10,000 variants (no filter, no imputation); the peer is
`plink2 --threads 1 --vcf ... --make-bed`. Best of several runs each; ratio = ours / plink2 (lower is better).

Usage: python3 bench/bench_vcf.py [--samples N] [--variants M] [--repeat R]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

# One thread each: NumPy's own BLAS pool would otherwise keep idle threads spinning beside the reader.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tavrel  # noqa: E402

DATA = "/tmp/tavrel_bench_vcf"


def make_data(n, m, seed=1):
    """Writes DATA/src.{bed,bim,fam} and DATA/v{n}x{m}.vcf.gz; returns the VCF path."""
    os.makedirs(DATA, exist_ok=True)
    vcf = os.path.join(DATA, f"v{n}x{m}.vcf.gz")
    if os.path.exists(vcf):
        return vcf
    rng = np.random.default_rng(seed)
    prefix = os.path.join(DATA, f"src{n}x{m}")
    bps = (n + 3) // 4
    code = np.array([0b00, 0b10, 0b11, 0b01], dtype=np.uint8)  # dosage 0, 1, 2, missing
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, 5000):
            rows = min(5000, m - start)
            p = rng.uniform(0.02, 0.5, size=(rows, 1))
            g = (rng.random((rows, n)) < p).astype(np.uint8) + (rng.random((rows, n)) < p).astype(np.uint8)
            g[rng.random((rows, n)) < 0.02] = 3
            c = np.zeros((rows, 4 * bps), np.uint8)
            c[:, :n] = code[g]
            c[:, n:] = 0b01
            f.write((c[:, 0::4] | c[:, 1::4] << 2 | c[:, 2::4] << 4 | c[:, 3::4] << 6).astype(np.uint8).tobytes())
    with open(prefix + ".bim", "w") as f:
        for i in range(m):
            f.write(f"{1 + i // 5000}\trs{i}\t0\t{1000 + 37 * (i % 5000)}\tA\tG\n")
    with open(prefix + ".fam", "w") as f:
        for k in range(n):
            f.write(f"s{k} s{k} 0 0 1 -9\n")
    subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "id-paste=iid", "--out", vcf[:-7]],
                   check=True, capture_output=True)
    return vcf


def time_ours(vcf):
    t0 = time.perf_counter()
    reader = tavrel.VcfChunkReader(vcf, fill_missing=False)
    rows = 0
    while True:
        chunk = reader.next_chunk(10000)
        if chunk is None:
            break
        rows += chunk[0].shape[0]
    return time.perf_counter() - t0, rows


def time_plink2(vcf):
    out = os.path.join(DATA, "plink2_import")
    t0 = time.perf_counter()
    subprocess.run(["plink2", "--threads", "1", "--vcf", vcf, "--make-bed", "--out", out],
                   check=True, capture_output=True)
    return time.perf_counter() - t0


def time_count(vcf):
    t0 = time.perf_counter()
    n = tavrel.count_vcf_snps(vcf)
    return time.perf_counter() - t0, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if shutil.which("plink2") is None:
        sys.exit("plink2 is needed (Debian package plink2)")
    vcf = make_data(args.samples, args.variants)
    size_mb = os.path.getsize(vcf) / 2**20
    print(f"data: {vcf} ({size_mb:.1f} MiB, {args.samples} samples x {args.variants} variants)")
    ours, rows = min((time_ours(vcf) for _ in range(args.repeat)), key=lambda r: r[0])
    assert rows == args.variants, rows
    peer = min(time_plink2(vcf) for _ in range(args.repeat))
    count, n = min((time_count(vcf) for _ in range(args.repeat)), key=lambda r: r[0])
    assert n == args.variants
    print(f"{'operation':46s} {'ours s':>8s} {'plink2 s':>9s} {'ratio':>6s}")
    print(f"{'VcfChunkReader vs plink2 --vcf --make-bed':46s} {ours:8.2f} {peer:9.2f} {ours / peer:6.2f}")
    print(f"{'count_vcf_snps (for reference)':46s} {count:8.2f} {'':9s} {'':6s}")


if __name__ == "__main__":
    main()
