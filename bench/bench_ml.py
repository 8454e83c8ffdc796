"""Maximum-likelihood trees against FastTree (and IQ-TREE for the bootstrap when installed).

    python3 bench/bench_ml.py [--taxa 200] [--sites 10000] [--threads 1 8] [--shlike 1000] [--boot-taxa 100]
                              [--boot-sites 2000] [--boot 100] [--rows search shlike boot] [--dir /tmp/...]

On one simulated alignment per row (JC69 for approx and exact, gamma site rates for compat): our time with threads
T (TAVREL_NUM_THREADS=T alike) and FastTree's (-nt -nocat -nosupport; -nt -nosupport for compat), the NumPy JC
log-likelihood of both trees and their RF distance to the true tree. SH-like: the extra time of R supports over the
same search, ours against FastTree's default SH-like supports. Bootstrap: ours against `iqtree2 -m JC -b R`.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import tavrel

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "stats"))
from test_ml_tree import evolve, jc_loglik, random_tree, rf, true_newick  # noqa: E402


def write_fasta(path, aln, names):
    with open(path, "w") as f:
        for name, row in zip(names, aln):
            f.write(f">{name}\n{row.tobytes().decode()}\n")


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def fasttree(path, extra):
    exe = shutil.which("fasttree") or shutil.which("FastTree")
    t = time.perf_counter()
    out = subprocess.run([exe, "-nt", "-quiet", *extra, path], capture_output=True, text=True, check=True).stdout
    return time.perf_counter() - t, out.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taxa", type=int, default=200)
    ap.add_argument("--sites", type=int, default=10000)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--shlike", type=int, default=1000)
    ap.add_argument("--boot-taxa", type=int, default=100)
    ap.add_argument("--boot-sites", type=int, default=2000)
    ap.add_argument("--boot", type=int, default=100)
    ap.add_argument("--rows", nargs="+", choices=["search", "shlike", "boot"], default=["search", "shlike", "boot"])
    ap.add_argument("--dir", default="/tmp/tavrel_bench_ml")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(1)
    n, m = args.taxa, args.sites
    names = [f"t{i}" for i in range(n)]
    children, length = random_tree(n, rng)
    truth = true_newick(children, length, names)
    jc = evolve(children, length, n, m, rng)
    rates = rng.gamma(0.8, 1 / 0.8, size=m)
    gamma = evolve(children, length, n, m, rng, rates)
    print(f"{n} taxa x {m} sites")
    print(f"{'row':<34}{'ours s':>9}{'peer s':>9}{'ratio':>7}{'ours lnL':>14}{'peer lnL':>14}{'RF o/p':>9}")
    searches = (("approx", jc, ["-nocat", "-nosupport"]), ("exact", jc, ["-nocat", "-nosupport"]),
                ("compat", gamma, ["-nosupport"]))
    for mode, aln, extra in searches if "search" in args.rows else ():
        path = os.path.join(args.dir, f"{mode}.fa")
        write_fasta(path, aln, names)
        tp, peer = fasttree(path, extra)
        for t in args.threads:
            os.environ["TAVREL_NUM_THREADS"] = str(t)
            to, ours = timed(lambda: tavrel.ml_newick_from_alignment_u8(aln, names, threads=t, ml_mode=mode))
            print(f"{mode + f' threads={t}':<34}{to:>9.2f}{tp:>9.2f}{to / tp:>7.2f}"
                  f"{jc_loglik(ours, aln, names):>14.1f}{jc_loglik(peer, aln, names):>14.1f}"
                  f"{rf(ours, truth, names):>5}/{rf(peer, truth, names)}", flush=True)
    # SH-like: extra time over the same search.
    path = os.path.join(args.dir, "approx.fa")
    if "shlike" in args.rows:
        write_fasta(path, jc, names)
        tp0, _ = fasttree(path, ["-nocat", "-nosupport"])
        tp1, _ = fasttree(path, ["-nocat", "-boot", str(args.shlike)])
    for t in args.threads if "shlike" in args.rows else ():
        os.environ["TAVREL_NUM_THREADS"] = str(t)
        to0, _ = timed(lambda: tavrel.ml_newick_from_alignment_u8(jc, names, threads=t, ml_mode="approx"))
        to1, _ = timed(lambda: tavrel.ml_newick_from_alignment_u8(jc, names, threads=t, ml_mode="approx",
                                                                   bootstrap_niter=args.shlike,
                                                                   support_mode="shlike"))
        print(f"{f'shlike R={args.shlike} extra threads={t}':<34}{to1 - to0:>9.2f}{tp1 - tp0:>9.2f}"
              f"{(to1 - to0) / max(tp1 - tp0, 1e-9):>7.2f}", flush=True)
    # Bootstrap against IQ-TREE: time, then the NumPy JC log-likelihood and RF to truth of both supported trees.
    bn, bm = args.boot_taxa, args.boot_sites
    bnames = [f"t{i}" for i in range(bn)]
    bc, bl = random_tree(bn, rng)
    btruth = true_newick(bc, bl, bnames)
    baln = evolve(bc, bl, bn, bm, rng)
    path = os.path.join(args.dir, "boot.fa")
    write_fasta(path, baln, bnames)
    if "boot" in args.rows:
        print(f"bootstrap: {bn} taxa x {bm} sites")
    for t in args.threads if "boot" in args.rows else ():
        os.environ["TAVREL_NUM_THREADS"] = str(t)
        to, ours = timed(lambda: tavrel.ml_newick_from_alignment_u8(baln, bnames, threads=t, ml_mode="approx",
                                                                    bootstrap_niter=args.boot))
        row = f"bootstrap R={args.boot} threads={t}"
        iq = shutil.which("iqtree2")
        if iq is None:
            print(f"{row:<34}{to:>9.2f}   (iqtree2 not installed)", flush=True)
            continue
        prefix = os.path.join(args.dir, f"boot_iq_T{t}")
        tp = time.perf_counter()
        subprocess.run([iq, "-s", path, "-m", "JC", "-b", str(args.boot), "-T", str(t), "-seed", "1", "-redo",
                        "-quiet", "-pre", prefix], capture_output=True, check=True)
        tp = time.perf_counter() - tp
        with open(prefix + ".treefile") as f:
            peer = f.read().strip()
        print(f"{row:<34}{to:>9.2f}{tp:>9.2f}{to / tp:>7.2f}"
              f"{jc_loglik(ours, baln, bnames):>14.1f}{jc_loglik(peer, baln, bnames):>14.1f}"
              f"{rf(ours, btruth, bnames):>5}/{rf(peer, btruth, bnames)}", flush=True)


if __name__ == "__main__":
    main()
