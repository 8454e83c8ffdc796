"""Randomized SVD of genotype files and packed subsets against plink2 and scikit-learn (all threads).

    python3 bench/bench_rsvd.py [--samples 5000] [--variants 200000] [--subset-variants 50000]
                                [--vcf-variants 20000] [--workdir /tmp/tavrel_bench_rsvd] [--repeat 1]

On a `plink1.9 --dummy <samples> <variants> acgt` fileset, prints our time, the peer's time and the ratio (ours / peer):
- admx_rsvd_stream_sample(prefix, 10, power=5, tol=1e-6) against `plink2 --pca approx 10` and `plink2 --pca 10`
  (OPENBLAS_NUM_THREADS=1: plink2 threads itself);
- rsvd_packed_subset(packed, n, 10, power=5) on the first --subset-variants rows against scikit-learn's
  randomized_svd (10 components, 10 oversamples, 5 iterations) on the decoded, centred float32 matrix (the decode
  is not timed);
- one stream-back-end pass over a `.vcf.gz` of the first --vcf-variants rows (admx_rsvd_stream with power=0 makes
  three passes: its time / 3) against one VcfChunkReader read of the same file.
"""
import argparse
import os
import shutil
import subprocess
import time

import numpy as np

import tavrel
from benchdata import best_of


def run(cmd, env=None):
    subprocess.run(cmd, check=True, capture_output=True, env={**os.environ, **(env or {})})


def timed(cmd, env=None):
    t0 = time.perf_counter()
    run(cmd, env)
    return time.perf_counter() - t0


def line(what, ours, peer, peer_name):
    print(f"{what:<48} ours {ours:8.3f} s   {peer_name:<28} {peer:8.3f} s   ratio {ours / peer:6.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--variants", type=int, default=200000)
    ap.add_argument("--subset-variants", type=int, default=50000)
    ap.add_argument("--vcf-variants", type=int, default=20000)
    ap.add_argument("--workdir", default="/tmp/tavrel_bench_rsvd")
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.workdir, exist_ok=True)
    prefix = os.path.join(a.workdir, f"dummy_{a.samples}_{a.variants}")
    if not os.path.exists(prefix + ".bed"):
        # acgt: A/C/G/T alleles, so that the default SNP-only rule keeps the rows.
        run(["plink1.9", "--dummy", str(a.samples), str(a.variants), "acgt", "--make-bed", "--out", prefix])
    print(f"fileset: {a.samples} samples x {a.variants} variants ({os.cpu_count()} logical processors)")

    ours = best_of(lambda: tavrel.admx_rsvd_stream_sample(prefix, 10, power=5, tol=1e-6), a.repeat)
    if shutil.which("plink2"):
        env = {"OPENBLAS_NUM_THREADS": "1"}
        out = os.path.join(a.workdir, "pca")
        approx = min(timed(["plink2", "--bfile", prefix, "--pca", "approx", "10", "--out", out], env)
                     for _ in range(a.repeat))
        line("admx_rsvd_stream_sample k=10 power=5", ours, approx, "plink2 --pca approx 10")
        exact = min(timed(["plink2", "--bfile", prefix, "--pca", "10", "--out", out], env) for _ in range(a.repeat))
        line("admx_rsvd_stream_sample k=10 power=5", ours, exact, "plink2 --pca 10")
    else:
        print(f"admx_rsvd_stream_sample: {ours:.3f} s (plink2 not installed)")

    # Packed subset against randomized_svd on the decoded, centred float32 rows.
    bpr = (a.samples + 3) // 4
    rows = min(a.subset_variants, a.variants)
    packed = np.fromfile(prefix + ".bed", dtype=np.uint8, offset=3, count=rows * bpr).reshape(rows, bpr)
    ours = best_of(lambda: tavrel.rsvd_packed_subset(packed, a.samples, 10, power=5), a.repeat)
    _, _, maf, flip = tavrel.rsvd_packed_subset(packed, a.samples, 10, power=5)
    codes = np.stack([(packed >> s) & 3 for s in (0, 2, 4, 6)], axis=-1).reshape(rows, -1)[:, : a.samples]
    x = np.array([0, 0, 1, 2], np.float32)[codes]
    x[flip] = 2 - x[flip]
    x -= 2 * maf[:, None]
    x[codes == 1] = 0
    del codes
    from sklearn.utils.extmath import randomized_svd
    peer = best_of(lambda: randomized_svd(x, 10, n_oversamples=10, n_iter=5, random_state=0), a.repeat)
    del x
    line(f"rsvd_packed_subset {rows} rows k=10 power=5", ours, peer, "sklearn randomized_svd")

    # One stream pass over a .vcf.gz against one VcfChunkReader read.
    vcf_prefix = os.path.join(a.workdir, f"vcf_{a.samples}_{a.vcf_variants}")
    if not os.path.exists(vcf_prefix + ".vcf.gz"):
        run(["plink2", "--bfile", prefix, "--snps", f"snp0-snp{a.vcf_variants - 1}", "--export", "vcf", "bgz",
             "--out", vcf_prefix])
    vcf = vcf_prefix + ".vcf.gz"
    ours = best_of(lambda: tavrel.admx_rsvd_stream(vcf, 10, power=0), a.repeat) / 3

    def read_all():
        r = tavrel.VcfChunkReader(vcf, fill_missing=False)
        while r.next_chunk(10000) is not None:
            pass
    peer = best_of(read_all, a.repeat)
    line(f"stream pass over .vcf.gz ({a.vcf_variants} rows)", ours, peer, "one VcfChunkReader read")


if __name__ == "__main__":
    main()
