"""The three BED filters against PLINK 1.9's `--maf --geno --make-bed` on the same fileset with equal threads.

    python3 bench/bench_filter.py [--samples 5000] [--variants 500000] [--threads 4] [--dir /tmp/tavrel_bench_filter]
                                  [--repeat 3]

Writes the fileset once under --dir (reused when present) and prints, per filter, our time, PLINK's time and the
ratio (ours / PLINK). Times are the best of --repeat runs on a warm page cache; the outputs go to the same directory.
Our filters run on the default worker pool, sized by TAVREL_NUM_THREADS (set here from --threads before the import).
The kept counts can differ by a few variants whose minor-allele frequency equals --maf exactly: PLINK keeps them
within its tolerance, while our thresholds are single-precision values widened to double (0.05f lies just above
0.05), which rejects them.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np


def write_fileset(prefix, n, m, seed=7, chunk=20000):
    """Genotypes with counted-allele frequencies in (0.005, 0.995) (so about half of the kept rows are flipped) and
    missing rates in [0, 0.12); about a fifth of the variants fall below maf 0.05 or above missing 0.1."""
    rng = np.random.default_rng(seed)
    bps = (n + 3) // 4
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, chunk):
            rows = min(chunk, m - start)
            p = rng.uniform(0.005, 0.995, size=(rows, 1)).astype(np.float32)
            miss = rng.uniform(0.0, 0.12, size=(rows, 1)).astype(np.float32)
            u = rng.random((rows, n), dtype=np.float32)
            # Hardy-Weinberg classes by inverse transform of one uniform: missing, 0, 1, 2 copies.
            q0 = miss + (1 - miss) * (1 - p) ** 2
            q1 = q0 + (1 - miss) * 2 * p * (1 - p)
            codes = np.where(u < miss, 1, np.where(u < q0, 0, np.where(u < q1, 2, 3))).astype(np.uint8)
            padded = np.zeros((rows, 4 * bps), np.uint8)
            padded[:, :n] = codes
            packed = padded[:, 0::4] | (padded[:, 1::4] << 2) | (padded[:, 2::4] << 4) | (padded[:, 3::4] << 6)
            f.write(packed.astype(np.uint8).tobytes())
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"{1 + 22 * i // m}\tsnp{i}\t0\t{i + 1}\tA\tG\n" for i in range(m))
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f{k}\ts{k}\t0\t0\t1\t-9\n" for k in range(n))


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--variants", type=int, default=500000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_filter")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--maf", type=float, default=0.05)
    ap.add_argument("--geno", type=float, default=0.1)
    args = ap.parse_args()

    os.environ["TAVREL_NUM_THREADS"] = str(args.threads)
    import tavrel  # after the pool size is set

    plink = shutil.which("plink1.9")
    if plink is None:
        sys.exit("plink1.9 not found")
    os.makedirs(args.dir, exist_ok=True)
    src = os.path.join(args.dir, f"src_{args.samples}x{args.variants}")
    if not os.path.exists(src + ".fam"):
        print(f"writing {src} ...", flush=True)
        write_fileset(src, args.samples, args.variants)
    out = os.path.join(args.dir, "out")

    def run_plink():
        subprocess.run([plink, "--bfile", src, "--keep-allele-order", "--maf", str(args.maf), "--geno",
                        str(args.geno), "--make-bed", "--threads", str(args.threads), "--out", out + "_plink"],
                       check=True, capture_output=True)

    filters = {
        "bed_filter_to_plink_rust": lambda: tavrel.bed_filter_to_plink_rust(src, out + "_sel", args.maf, args.geno),
        "bed_mmap_filter_to_plink_rust": lambda: tavrel.bed_mmap_filter_to_plink_rust(src, out + "_mmap", args.maf,
                                                                                     args.geno),
        "bed_filter_stream_to_plink_rust": lambda: tavrel.bed_filter_stream_to_plink_rust(src, out + "_stream",
                                                                                         args.maf, args.geno),
    }
    run_plink()  # warm the page cache
    t_plink = best_of(args.repeat, run_plink)
    kept_plink = sum(1 for _ in open(out + "_plink.bim"))
    print(f"{args.samples} samples x {args.variants} variants, --maf {args.maf} --geno {args.geno}, "
          f"{args.threads} threads; PLINK kept {kept_plink} variants")
    print(f"{'filter':34s} {'ours (s)':>9s} {'plink1.9 (s)':>13s} {'ratio':>7s}  kept")
    for name, fn in filters.items():
        result = fn()
        t = best_of(args.repeat, fn)
        print(f"{name:34s} {t:9.3f} {t_plink:13.3f} {t / t_plink:7.2f}  {result[0]}")


if __name__ == "__main__":
    main()
