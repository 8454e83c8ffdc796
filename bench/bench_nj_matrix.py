"""Neighbour joining of a distance matrix against quicktree, and the genotype-to-alignment builder against NumPy.

    python3 bench/bench_nj_matrix.py [--taxa 2000] [--sites 10000] [--samples 5000] [--repeat 3] [--dir /tmp/...]

nj_newick_from_distance_matrix (one thread, as the entry runs) and `quicktree -in m -out t` get the same PHYLIP
matrix (random symmetric distances written with 10 decimals and read back, so both see the same values); the
peer's time includes reading the text file, ours starts from the array. geno_chunk_to_alignment_u8 is timed against
np.select over the dosage classes followed by a C-ordered transpose. Prints our time, the peer's time and the ratio
(ours / peer); times are the best of --repeat runs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import tavrel
from benchdata import best_of

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "stats"))
from tree_reference import alignment_select, splits  # noqa: E402


def write_phylip(path, d, names):
    with open(path, "w") as f:
        f.write(f"{len(names)}\n")
        for name, row in zip(names, d):
            f.write(name + " " + " ".join(f"{v:.10f}" for v in row) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taxa", type=int, default=2000)
    ap.add_argument("--sites", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_nj")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    print(f"{'operation':<58}{'ours s':>9}{'peer s':>9}{'ratio':>8}")

    def row(name, ours, peer):
        print(f"{name:<58}{ours:>9.3f}{peer:>9.3f}{ours / peer:>8.2f}", flush=True)

    # ---- distance-matrix NJ against quicktree -------------------------------------------------------------------
    n = args.taxa
    rng = np.random.default_rng(1)
    x = rng.random((n, n))
    d = np.round(x + x.T, 10)
    np.fill_diagonal(d, 0.0)
    names = [f"S{k}" for k in range(n)]
    phy = os.path.join(args.dir, f"m{n}.phy")
    write_phylip(phy, d, names)
    ours_text = tavrel.nj_newick_from_distance_matrix(d, names)
    if shutil.which("quicktree"):
        peer_text = subprocess.run(["quicktree", "-in", "m", "-out", "t", phy], capture_output=True, text=True,
                                   check=True).stdout
        same = splits(ours_text, names).keys() == splits(peer_text, names).keys()
        t_peer = best_of(lambda: subprocess.run(["quicktree", "-in", "m", "-out", "t", phy],
                                                stdout=subprocess.DEVNULL, check=True), args.repeat)
    else:
        same, t_peer = None, float("nan")
    t_ours = best_of(lambda: tavrel.nj_newick_from_distance_matrix(d, names), args.repeat)
    row(f"nj_newick_from_distance_matrix n={n} vs quicktree", t_ours, t_peer)
    print(f"  same topology as quicktree: {same}")

    # ---- alignment builder against np.select + transpose -------------------------------------------------------
    m, s = args.sites, args.samples
    geno = rng.choice(np.array([0, 1, 2, -9], dtype=np.float32), size=(m, s), p=[0.45, 0.3, 0.2, 0.05])
    ref = rng.choice(np.frombuffer(b"ACGT", np.uint8), size=m)
    alt = rng.choice(np.frombuffer(b"ACGT", np.uint8), size=m)
    ours = tavrel.geno_chunk_to_alignment_u8(geno, ref, alt)
    assert np.array_equal(ours, alignment_select(geno, ref, alt))
    t_ours = best_of(lambda: tavrel.geno_chunk_to_alignment_u8(geno, ref, alt), args.repeat)
    t_peer = best_of(lambda: alignment_select(geno, ref, alt), args.repeat)
    row(f"geno_chunk_to_alignment_u8 {m}x{s} vs np.select+transpose", t_ours, t_peer)


if __name__ == "__main__":
    main()
