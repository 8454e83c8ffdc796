"""Genotype conversion and merging against PLINK 2 and PLINK 1.9.

    python3 bench/bench_convert.py [--samples 2000] [--variants 100000] [--threads 8] [--dir /tmp/tavrel_bench_convert]
                                   [--repeat 3]

On one random fileset (written once under --dir, reused when present) it times, best of --repeat on a warm page
cache: PLINK -> VCF, -> .vcf.gz and -> PLINK with `threads` against `plink2 --export vcf`, `--export vcf bgz` and
`--make-bed` at the same thread count; VCF -> PLINK (a VCF input converts sequentially) against
`plink2 --vcf ... --make-bed --threads 1`; and a merge of three sample-disjoint parts (each holding 90% of the
variants) against `plink1.9 --merge-list`. Prints our time, the peer's time and the ratio (ours / peer).
"""
import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

import tavrel
from benchdata import best_of, cached_random_bed


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_convert")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n, m, t = args.samples, args.variants, args.threads
    d = args.dir
    src = cached_random_bed(d, "in", n, m, seed=1, freq=(0.01, 0.99), missing=(0.0, 0.05))
    plink2 = shutil.which("plink2")
    plink19 = shutil.which("plink1.9")
    if not (plink2 and plink19):
        sys.exit("plink2 and plink1.9 are needed as peers")
    o = lambda name: os.path.join(d, name)  # noqa: E731

    print(f"{n} samples x {m} variants, threads={t}, best of {args.repeat}")
    print(f"{'operation':<46}{'ours s':>9}{'peer s':>9}{'ratio':>8}")

    def row(name, ours, peer):
        print(f"{name:<46}{ours:>9.3f}{peer:>9.3f}{ours / peer:>8.2f}", flush=True)

    ours = best_of(lambda: tavrel.convert_genotypes(src, o("ours.vcf"), threads=t), args.repeat)
    peer = best_of(lambda: run([plink2, "--bfile", src, "--export", "vcf", "--threads", str(t),
                                "--out", o("peer")]), args.repeat)
    row(f"PLINK -> VCF (plink2 --export vcf)", ours, peer)

    ours = best_of(lambda: tavrel.convert_genotypes(src, o("ours.vcf.gz"), threads=t), args.repeat)
    peer = best_of(lambda: run([plink2, "--bfile", src, "--export", "vcf", "bgz", "--threads", str(t),
                                "--out", o("peer_gz")]), args.repeat)
    row(f"PLINK -> .vcf.gz (plink2 --export vcf bgz)", ours, peer)

    ours = best_of(lambda: tavrel.convert_genotypes(src, o("ours_bed"), threads=t), args.repeat)
    peer = best_of(lambda: run([plink2, "--bfile", src, "--make-bed", "--threads", str(t),
                                "--out", o("peer_bed")]), args.repeat)
    row(f"PLINK -> PLINK (plink2 --make-bed)", ours, peer)

    vcf_in = o("ours.vcf")
    ours = best_of(lambda: tavrel.convert_genotypes(vcf_in, o("ours_from_vcf")), args.repeat)
    peer = best_of(lambda: run([plink2, "--vcf", vcf_in, "--make-bed", "--threads", "1",
                                "--out", o("peer_from_vcf")]), args.repeat)
    row("VCF -> PLINK (plink2 --vcf --make-bed --threads 1)", ours, peer)

    # Three sample-disjoint thirds, each without a different 10% of the variants.
    rng = np.random.default_rng(2)
    fam = open(src + ".fam").read().splitlines()
    parts = []
    for k in range(3):
        part = o(f"part{k}")
        parts.append(part)
        if os.path.exists(part + ".bed"):
            continue
        with open(o(f"keep{k}.txt"), "w") as f:
            f.writelines(" ".join(line.split()[:2]) + "\n" for line in fam[k::3])
        with open(o(f"drop{k}.txt"), "w") as f:
            f.writelines(f"snp{i}\n" for i in np.sort(rng.choice(m, m // 10, replace=False)))
        run([plink2, "--bfile", src, "--keep", o(f"keep{k}.txt"), "--exclude", o(f"drop{k}.txt"), "--make-bed",
             "--out", part])
    with open(o("mergelist.txt"), "w") as f:
        f.writelines(p + "\n" for p in parts[1:])
    ours = best_of(lambda: tavrel.merge_genotypes(parts, o("ours_merged")), args.repeat)
    peer = best_of(lambda: run([plink19, "--bfile", parts[0], "--merge-list", o("mergelist.txt"), "--make-bed",
                                "--out", o("peer_merged")]), args.repeat)
    row("merge of 3 parts (plink1.9 --merge-list)", ours, peer)


if __name__ == "__main__":
    main()
