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


from benchdata import best_of, write_random_bed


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
        write_random_bed(src, args.samples, args.variants, seed=7, freq=(0.005, 0.995), missing=(0.0, 0.12),
                         chromosomes=22)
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
    t_plink = best_of(run_plink, args.repeat)
    kept_plink = sum(1 for _ in open(out + "_plink.bim"))
    print(f"{args.samples} samples x {args.variants} variants, --maf {args.maf} --geno {args.geno}, "
          f"{args.threads} threads; PLINK kept {kept_plink} variants")
    print(f"{'filter':34s} {'ours (s)':>9s} {'plink1.9 (s)':>13s} {'ratio':>7s}  kept")
    for name, fn in filters.items():
        result = fn()
        t = best_of(fn, args.repeat)
        print(f"{name:34s} {t:9.3f} {t_plink:13.3f} {t / t_plink:7.2f}  {result[0]}")


if __name__ == "__main__":
    main()
