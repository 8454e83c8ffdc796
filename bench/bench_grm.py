"""GRM benchmark: our streamed, two-stage and packed builds against plink2 --make-rel and the SYRK floor.

For each case (n samples, m variants, a random BED fileset generated under /tmp) it prints, with T threads in all:
- ours: grm_stream_bed_f32 (streamed route), grm_packed_bed_f32 (BED preparation + packed GRM) and grm_packed_f32
  on an already loaded packed matrix, method 2 (standardised), no filters; each in a fresh process;
- plink2: `plink2 --bfile ... --make-rel square bin4 --threads T` (binary output, so that text formatting of n^2
  values is not what is timed), wall time of the process;
- floor: one np.float32 product X @ X.T (NumPy turns it into a SYRK through its OpenBLAS) on a random n x m float32
  matrix standing for the decoded standardised genotypes, OPENBLAS_NUM_THREADS = T;
and the ratios plink2 / ours (speed-up) and ours / floor. Thread-split variants of the streamed build (decode
threads taken from the BLAS threads, or no overlap) are printed too.

Every contender runs once per round, rounds interleaved (the machine may be shared); the best time is kept.

Usage: python3 bench/bench_grm.py [--threads T] [--rounds R] [--repeats K] [--cases 4000x100000,10000x100000]
       [--skip-plink]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchdata import write_random_bed

DATA_DIR = os.path.join(tempfile.gettempdir(), "tavrel_bench_grm")


def make_fileset(n, m, seed=7):
    """A random BED fileset (allele frequencies uniform on [0.05, 0.5], 1% missing), cached under /tmp."""
    prefix = os.path.join(DATA_DIR, f"grm_{n}x{m}")
    if not os.path.exists(prefix + ".fam"):
        os.makedirs(DATA_DIR, exist_ok=True)
        write_random_bed(prefix, n, m, seed=seed, freq=(0.05, 0.5), missing=0.01, chunk=4000)
    return prefix


OURS_SCRIPT = r"""
import json, sys, time
import tavrel
prefix, route, threads, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
best = float("inf")
if route == "packed":
    packed, _, maf, _, flip, _, n, _ = tavrel.prepare_bed_2bit_packed(prefix, 0.0, 1.0)
for _ in range(repeats):
    t = time.perf_counter()
    if route == "stream":
        k = tavrel.grm_stream_bed_f32(prefix, 2, 0.0, 1.0, threads=threads)[0]
    elif route == "packed_bed":
        k = tavrel.grm_packed_bed_f32(prefix, 2, 0.0, 1.0, threads=threads)[0]
    else:
        k = tavrel.grm_packed_f32(packed, n, flip, maf, method=2, threads=threads)
    best = min(best, time.perf_counter() - t)
    del k
print(json.dumps({"seconds": best}))
"""

FLOOR_SCRIPT = r"""
import json, sys, time
import numpy as np
n, m, repeats = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
x = np.random.default_rng(0).standard_normal((n, m), dtype=np.float32)
best = float("inf")
for _ in range(repeats):
    t = time.perf_counter()
    k = x @ x.T
    best = min(best, time.perf_counter() - t)
    del k
print(json.dumps({"seconds": best}))
"""


def run_json(args, env=None):
    full = dict(os.environ)
    full.update(env or {})
    proc = subprocess.run(args, capture_output=True, text=True, env=full, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def time_ours(prefix, route, threads, repeats, env=None):
    env = dict(env or {})
    env.setdefault("TQ_GRM_STREAM_STAGE_TIMING", "1")
    env.setdefault("TQ_GRM_PACKED_STAGE_TIMING", "1")
    out, err = run_json([sys.executable, "-c", OURS_SCRIPT, prefix, route, str(threads), str(repeats)], env)
    timing = [line for line in err.splitlines() if "timing:" in line]
    return out["seconds"], (timing[-1] if timing else "")


def time_floor(n, m, threads, repeats):
    env = {"OPENBLAS_NUM_THREADS": str(threads), "OMP_NUM_THREADS": str(threads)}
    return run_json([sys.executable, "-c", FLOOR_SCRIPT, str(n), str(m), str(repeats)], env)[0]["seconds"]


def time_plink2(prefix, threads, repeats):
    out = os.path.join(DATA_DIR, "plink2_out")
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        subprocess.run(["plink2", "--bfile", prefix, "--make-rel", "square", "bin4", "--threads", str(threads),
                        "--out", out], check=True, capture_output=True)
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--repeats", type=int, default=2, help="timed runs inside each process (warm runs count)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds over all contenders; best kept")
    ap.add_argument("--cases", default="4000x100000,10000x100000")
    ap.add_argument("--skip-plink", action="store_true")
    args = ap.parse_args()
    t = args.threads
    have_plink = shutil.which("plink2") is not None and not args.skip_plink
    print(f"threads={t}, rounds={args.rounds}, repeats={args.repeats}, "
          f"load average before: {os.getloadavg()[0]:.2f}")
    variants = [
        ("stream", "stream", {}),
        ("packed_bed", "packed_bed", {}),
        ("packed", "packed", {}),
        ("stream, TQ_GRM_DECODE_THREADS=1", "stream", {"TQ_GRM_DECODE_THREADS": "1"}),
        ("stream, TQ_GRM_STREAM_OVERLAP=off", "stream", {"TQ_GRM_STREAM_OVERLAP": "off"}),
    ]
    for case in args.cases.split(","):
        n, m = (int(v) for v in case.split("x"))
        prefix = make_fileset(n, m)
        print(f"\n== n={n}, m={m} (SYRK work n^2 m = {n * n * m / 1e12:.2f}e12 multiply-adds)")
        best = {}
        timing = {}

        def keep(name, secs):
            best[name] = min(best.get(name, float("inf")), secs)

        for _ in range(args.rounds):
            keep("floor", time_floor(n, m, t, args.repeats))
            if have_plink:
                keep("plink2", time_plink2(prefix, t, args.repeats))
            for label, route, env in variants:
                secs, line = time_ours(prefix, route, t, args.repeats, env)
                if secs < best.get(label, float("inf")):
                    timing[label] = line
                keep(label, secs)
        floor = best["floor"]
        plink = best.get("plink2")
        print(f"floor  numpy float32 X @ X.T (SYRK), {t} threads: {floor:8.3f} s")
        if plink is not None:
            print(f"peer   plink2 --make-rel square bin4, {t} threads: {plink:8.3f} s")
        for label, _, _ in variants:
            secs = best[label]
            line = f"ours   {label:34s}: {secs:8.3f} s   ours/floor = {secs / floor:5.2f}"
            if plink is not None:
                line += f"   plink2/ours = {plink / secs:5.2f}"
            print(line)
            if timing.get(label):
                print("       " + timing[label])
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
