"""PLINK -> .vcf.gz conversion against plink2's BGZF VCF export.

    python3 bench/bench_vcf_gz.py [--samples 2000] [--variants 40000] [--threads 8] [--dir /tmp/tavrel_bench_vcf_gz]
                                  [--repeat 3]

On one random fileset (written once under --dir, reused when present) it times, best of --repeat on a warm page
cache, `convert_genotypes(src, "ours.vcf.gz", threads=t)` against `plink2 --export vcf bgz --threads t`. Both sides
are timed up to their output being on disk: each run ends with os.sync(). It also times writing random rows of the
same shape with `VcfStreamWriter` (whose compression uses the default pool) against the same plink2 export, and
checks that both of our files decompress to the plain-text output of the same call. Prints our time, the peer's time
and the ratio (ours / peer), also in processor seconds (a fairer figure on a machine shared with other work), with
the load average of the machine.
"""
import argparse
import gzip
import os
import resource
import shutil
import subprocess
import sys
import time

import numpy as np

import tavrel
from benchdata import cached_random_bed


def cpu_seconds(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime


def best_synced(fn, repeat, who=resource.RUSAGE_SELF):
    """(wall seconds, processor seconds of that run) of the fastest run; `who` is whose processor time counts."""
    best = (float("inf"), 0.0)
    for _ in range(repeat):
        os.sync()
        c0, t0 = cpu_seconds(who), time.perf_counter()
        fn()
        os.sync()
        best = min(best, (time.perf_counter() - t0, cpu_seconds(who) - c0))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=40000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_vcf_gz")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n, m, t = args.samples, args.variants, args.threads
    d = args.dir
    src = cached_random_bed(d, "in", n, m, seed=1, freq=(0.01, 0.99), missing=(0.0, 0.05))
    plink2 = shutil.which("plink2")
    if not plink2:
        sys.exit("plink2 is needed as the peer")
    o = lambda name: os.path.join(d, name)  # noqa: E731

    # The stream writer's rows: random int8 dosages of the same shape (-9 missing), one site per row.
    rng = np.random.default_rng(7)
    dosages = rng.integers(0, 3, size=(m, n), dtype=np.int8)
    dosages[rng.random((m, n)) < 0.02] = -9
    sites = [tavrel.SiteInfo("1", i + 1, "A", "G") for i in range(m)]
    ids = [f"s{i}" for i in range(n)]

    def stream_write(path):
        w = tavrel.VcfStreamWriter(path, ids)
        for lo in range(0, m, 4096):
            w.write_chunk(dosages[lo:lo + 4096], sites[lo:lo + 4096])
        w.close()

    peer = best_synced(lambda: subprocess.run([plink2, "--bfile", src, "--export", "vcf", "bgz", "--threads", str(t),
                                               "--out", o("peer")], check=True, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL), args.repeat, resource.RUSAGE_CHILDREN)
    conv = best_synced(lambda: tavrel.convert_genotypes(src, o("ours.vcf.gz"), threads=t), args.repeat)
    stream = best_synced(lambda: stream_write(o("stream.vcf.gz")), args.repeat)

    tavrel.convert_genotypes(src, o("ours.vcf"), threads=t)
    stream_write(o("stream.vcf"))
    for gz, plain in (("ours.vcf.gz", "ours.vcf"), ("stream.vcf.gz", "stream.vcf")):
        with gzip.open(o(gz), "rb") as f, open(o(plain), "rb") as g:
            if f.read() != g.read():
                sys.exit(f"{gz} does not decompress to {plain}")

    print(f"{n} samples x {m} variants, threads={t}, best of {args.repeat}, both sides synced; "
          f"load average {os.getloadavg()[0]:.2f}")
    print("wall seconds, then the processor seconds (user + system, all threads) of the same runs")
    print(f"{'operation':<46}{'ours s':>9}{'peer s':>9}{'ratio':>8}{'ours cpu':>10}{'peer cpu':>10}{'ratio':>8}")
    for name, ours in (("convert_genotypes PLINK -> .vcf.gz", conv),
                       ("VcfStreamWriter (default pool) -> .vcf.gz", stream)):
        print(f"{name:<46}{ours[0]:>9.3f}{peer[0]:>9.3f}{ours[0] / peer[0]:>8.2f}"
              f"{ours[1]:>10.2f}{peer[1]:>10.2f}{ours[1] / peer[1]:>8.2f}")
    print(f"sizes: ours {os.path.getsize(o('ours.vcf.gz')) / 1e6:.1f} MB, "
          f"plink2 {os.path.getsize(o('peer.vcf.gz')) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
