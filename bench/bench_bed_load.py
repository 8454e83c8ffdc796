"""Loading a PLINK BED file into the packed matrix, against the raw NumPy read and PLINK 2's statistics.

    python3 bench/bench_bed_load.py [--samples 5000] [--variants 500000] [--dir /tmp/tavrel_bench_bed] [--repeat 3]

Writes the fileset once under --dir (reused when present) and prints, per operation, our time, the peer's time and
the ratio (ours / peer). Times are the best of --repeat runs on a warm page cache.
"""
import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

import tavrel
from benchdata import best_of, cached_random_bed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--variants", type=int, default=500000)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_bed")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n, m = args.samples, args.variants
    prefix = cached_random_bed(args.dir, "bench", n, m, seed=1, freq=(0.005, 0.5), missing=(0.0, 0.12))
    bps = (n + 3) // 4

    def numpy_read():
        return np.fromfile(prefix + ".bed", dtype=np.uint8)[3:].reshape(m, bps)

    # Warm the page cache and check the results agree.
    raw = numpy_read()
    packed = tavrel.load_bed_2bit_packed(prefix)[0]
    assert np.array_equal(packed, raw)
    del raw, packed
    kept = int(tavrel.prepare_bed_2bit_packed(prefix, 0.05, 0.1)[5].sum())

    t_np = best_of(numpy_read, args.repeat)
    t_load = best_of(lambda: tavrel.load_bed_2bit_packed(prefix), args.repeat)
    t_prep = best_of(lambda: tavrel.prepare_bed_2bit_packed(prefix, 0.05, 0.1), args.repeat)
    t_scan = best_of(lambda: tavrel.scan_bed_2bit_packed_stats(prefix), args.repeat)

    print(f"fileset: {n} samples x {m} variants, {bps * m / 2**20:.0f} MiB payload; "
          f"prepare keeps {kept} variants; best of {args.repeat}")
    print(f"{'operation':<44}{'ours s':>9}{'peer s':>9}{'ratio':>8}")

    def row(name, ours, peer):
        print(f"{name:<44}{ours:>9.3f}{peer:>9.3f}{ours / peer:>8.2f}")

    row("load_bed_2bit_packed vs np.fromfile", t_load, t_np)
    row("prepare_bed_2bit_packed vs np.fromfile", t_prep, t_np)
    if shutil.which("plink2"):
        out = os.path.join(args.dir, "plink2_out")
        cmd = ["plink2", "--bfile", prefix, "--freq", "--missing", "--out", out]
        subprocess.run(cmd, check=True, capture_output=True)
        t_plink = best_of(lambda: subprocess.run(cmd, check=True, capture_output=True), args.repeat)
        row("scan_bed_2bit_packed_stats vs plink2 stats", t_scan, t_plink)
        row("load_bed_2bit_packed vs plink2 stats", t_load, t_plink)
        row("prepare_bed_2bit_packed vs plink2 stats", t_prep, t_plink)
    else:
        print("plink2 not found: statistics peer skipped", file=sys.stderr)


if __name__ == "__main__":
    main()
