"""The unified GWAS driver: reading association tables back (load_gwas_triplet_fast against
pandas.read_csv(usecols=...) with the same row filters and list output, on a plain and a gzip table), and the job
runner against the sum of the stand-alone scans it routes to (three linear-model traits and one FaST-LMM trait over
one packed matrix).

    python3 bench/bench_gwas_driver.py [--rows 5000000] [--dir /tmp/tavrel_bench_gwas] [--repeat 2]
                                       [--samples 2000] [--variants 50000]

Writes the tables once under --dir (reused when present; about 60 bytes a row, 1% of rows rejected by the filters)
and prints, per table, our time, the pandas time and the ratio (pandas / ours). Times are the best of --repeat
runs on a warm page cache; the two results are checked equal first.
"""
import argparse
import gzip
import os
import shutil
import sys

import numpy as np

import tavrel
from benchdata import best_of, pack_codes

HEADER = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"
BLOCK = 500_000


def write_table(path, rows):
    rng = np.random.default_rng(1)
    with open(path + ".part", "w") as f:
        f.write(HEADER)
        for start in range(0, rows, BLOCK):
            k = min(BLOCK, rows - start)
            chrom = 1 + (np.arange(start, start + k) * 22 // rows)
            pos = 1000 + np.arange(start, start + k) * 37
            maf = rng.uniform(0, 0.5, k)
            beta = rng.normal(size=k)
            se = rng.uniform(0.01, 1, k)
            p = rng.uniform(0, 1, k)
            bad = rng.random(k) < 0.01
            lines = [f"{c}\t{q}\tA\tG\t{m:.4f}\t{b:.4f}\t{s:.4f}\t{'NaN' if z else format(v, '.4e')}\tNaN\n"
                     for c, q, m, b, s, v, z in zip(chrom.tolist(), pos.tolist(), maf.tolist(), beta.tolist(),
                                                    se.tolist(), p.tolist(), bad.tolist())]
            f.write("".join(lines))
    os.replace(path + ".part", path)


def pandas_lists(pd, path):
    df = pd.read_csv(path, sep="\t", usecols=["chrom", "pos", "pwald"], dtype={"chrom": str})
    chrom = df["chrom"].str.strip()
    pos = pd.to_numeric(df["pos"], errors="coerce").astype(float)
    p = pd.to_numeric(df["pwald"], errors="coerce").astype(float)
    keep = (chrom != "") & np.isfinite(pos) & (p > 0) & (p <= 1)
    return chrom[keep].tolist(), pos[keep].tolist(), p[keep].tolist()


def ours(path):
    return tavrel.load_gwas_triplet_fast(path, ["chrom"], ["pos"], ["pwald"])[:3]


def runner_against_scans(n, m, directory, repeat):
    """Times gwas_packed_unified_to_tsv on four jobs against the four stand-alone calls with the same arguments."""
    rng = np.random.default_rng(2)
    freq = rng.uniform(0.05, 0.5, size=(m, 1))
    codes = np.where(rng.random((m, n)) < (1 - freq) ** 2, 0, np.where(rng.random((m, n)) < 0.5, 2, 3))
    packed = pack_codes(codes.astype(np.uint8))
    flip = np.zeros(m, bool)
    maf = freq[:, 0].astype(np.float32)
    z = rng.normal(size=(n, 200))
    s, u = np.linalg.eigh(z @ z.T / 200 + 0.05 * np.eye(n))
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    ys = [rng.normal(size=n) for _ in range(4)]
    sites = (["1"] * m, list(range(1, m + 1)), ["A"] * m, ["G"] * m)
    out = [os.path.join(directory, f"job{k}.tsv") for k in range(4)]
    u32, s32 = u.astype(np.float32), s.astype(np.float32)

    def standalone():
        for k in range(3):
            tavrel.glmf32_packed_assoc_to_tsv(ys[k], x, None, packed, n, flip, maf, *sites, out[k])
        tavrel.fastlmm_assoc_packed_f32_to_tsv(packed, n, flip, maf, u32, s32, ys[3], x, None, -5.0, 5.0, 50, 0.01,
                                               0.0, 0, "add", *sites, out[3], None, 0, None, None, None)

    jobs = [dict(model="lm", trait=f"t{k}", out_tsv=out[k], y=ys[k], x=x) for k in range(3)]
    jobs.append(dict(model="fastlmm", trait="t3", out_tsv=out[3], y=ys[3], u=u32, s=s32, x=x))

    def runner():
        tavrel.gwas_packed_unified_to_tsv(jobs, packed, n, flip, maf, *sites)

    t_alone = best_of(standalone, repeat)
    t_runner = best_of(runner, repeat)
    print(f"runner, 3 lm + 1 fastlmm jobs, n={n}, m={m}: runner {t_runner:.3f} s, stand-alone scans "
          f"{t_alone:.3f} s, ratio {t_runner / t_alone:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_gwas")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=50_000)
    args = ap.parse_args()
    import pandas as pd

    os.makedirs(args.dir, exist_ok=True)
    plain = os.path.join(args.dir, f"assoc_{args.rows}.tsv")
    packed = plain + ".gz"
    if not os.path.exists(plain):
        write_table(plain, args.rows)
    if not os.path.exists(packed):
        with open(plain, "rb") as src, gzip.open(packed + ".part", "wb", compresslevel=6) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        os.replace(packed + ".part", packed)
    print(f"{args.rows} rows: plain {os.path.getsize(plain) / 1e6:.0f} MB, gzip {os.path.getsize(packed) / 1e6:.0f} MB")
    print(f"{'table':8s} {'ours (s)':>10s} {'pandas (s)':>11s} {'pandas/ours':>12s}")
    for name, path in [("plain", plain), ("gzip", packed)]:
        if ours(path) != pandas_lists(pd, path):
            sys.exit(f"{name}: results differ from pandas")
        t_ours = best_of(lambda: ours(path), args.repeat)
        t_pd = best_of(lambda: pandas_lists(pd, path), args.repeat)
        print(f"{name:8s} {t_ours:10.3f} {t_pd:11.3f} {t_pd / t_ours:12.2f}")
    runner_against_scans(args.samples, args.variants, args.dir, args.repeat)


if __name__ == "__main__":
    main()
