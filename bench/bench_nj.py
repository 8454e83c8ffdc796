"""Neighbour-joining trees of alignments against quicktree and FastTree's NJ phase.

    python3 bench/bench_nj.py [--exact-taxa 1000,2000] [--exact-sites 10000] [--taxa 1000,5000,10000]
                              [--sites 5000] [--forms exact,...] [--threads 1] [--dir /tmp/...]

Every run is one child process (one per peer and per form, the same thread count for all): ours times the call
inside the child (the alignment already in memory), the peers are timed from start to exit (reading the alignment
included). Peak RSS is the child's maximum resident set. Part 1: nj_newick_from_alignment_u8 exact against
`quicktree -in a -out t` on the same alignment in Stockholm format. Part 2: every form against
`FastTree -nt -noml -nome -nosupport` (fasttreeMP with OMP_NUM_THREADS for more threads); RF is the Robinson-Foulds
distance of each tree to our exact tree (the split sets' symmetric difference, halved).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "stats"))
from tree_reference import splits  # noqa: E402

CHILD = r"""
import sys, time, numpy as np, tavrel
aln = np.load(sys.argv[1])
names = [f"s{k}" for k in range(aln.shape[0])]
t0 = time.perf_counter()
text = tavrel.nj_newick_from_alignment_u8(aln, names, max_taxa=10**6, threads=int(sys.argv[3]), nj_approx=sys.argv[2])
dt = time.perf_counter() - t0
open(sys.argv[4], "w").write(text)
print(dt)
"""


def simulate(n, sites, seed):
    rng = np.random.default_rng(seed)
    stack, leaves = [(rng.integers(0, 4, sites).astype(np.uint8), n)], []
    while stack:
        seq, k = stack.pop()
        if k == 1:
            leaves.append(seq)
            continue
        a = int(rng.integers(1, k))
        for part in (a, k - a):
            child = seq.copy()
            hit = rng.random(sites) < rng.uniform(0.002, 0.03)
            child[hit] = rng.integers(0, 4, int(hit.sum()))
            stack.append((child, part))
    return np.frombuffer(b"ACGT", np.uint8)[np.array(leaves)]


def run_child(cmd, env=None, stdout_path=None):
    """(wall seconds, peak RSS MiB, stdout text). The peak comes from /usr/bin/time, whose own fork holds nothing of
    this process (a child forked from here would report this process's resident set as its floor)."""
    rss_path = os.path.join(os.path.dirname(stdout_path or "/tmp/x"), "rss.txt")
    timed = ["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd if os.path.exists("/usr/bin/time") else cmd
    out = open(stdout_path, "w") if stdout_path else subprocess.PIPE
    t0 = time.perf_counter()
    p = subprocess.run(timed, stdout=out, stderr=subprocess.DEVNULL, env=env, text=True)
    wall = time.perf_counter() - t0
    if stdout_path:
        out.close()
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed with status {p.returncode}")
    rss = float(open(rss_path).read().split()[-1]) / 1024 if timed is not cmd else float("nan")
    return wall, rss, p.stdout if stdout_path is None else ""


def ours(path, form, threads, tree_path):
    dt, rss, text = run_child([sys.executable, "-c", CHILD, path, form, str(threads), tree_path],
                              stdout_path=tree_path + ".time")
    text = open(tree_path + ".time").read()
    return float(text.strip().splitlines()[-1]), rss, open(tree_path).read()


def rf(a, b, names):
    sa, sb = set(splits(a, names)), set(splits(b, names))
    return len(sa ^ sb) // 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exact-taxa", default="1000,2000")
    ap.add_argument("--exact-sites", type=int, default=10000)
    ap.add_argument("--taxa", default="1000,5000,10000")
    ap.add_argument("--sites", type=int, default=5000)
    ap.add_argument("--forms", default="exact,bionj,top-hits,rapidnj,lt-lazyq,rapid-core")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_nj_aln")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    thr = args.threads

    print(f"{'run':<52}{'ours s':>9}{'peer s':>9}{'ratio':>8}{'ours MiB':>10}{'peer MiB':>10}{'RF':>6}")

    def row(name, t, pt, rss, prss, rfv):
        ratio = t / pt if pt == pt and pt > 0 else float("nan")
        print(f"{name:<52}{t:>9.3f}{pt:>9.3f}{ratio:>8.3f}{rss:>10.0f}{prss:>10.0f}{rfv:>6}", flush=True)

    # ---- exact against quicktree ----------------------------------------------------------------------------------
    for n in [int(x) for x in args.exact_taxa.split(",") if x]:
        aln = simulate(n, args.exact_sites, n)
        names = [f"s{k}" for k in range(n)]
        npy = os.path.join(args.dir, f"q{n}.npy")
        np.save(npy, aln)
        sto = os.path.join(args.dir, f"q{n}.sto")
        with open(sto, "w") as f:
            f.write("# STOCKHOLM 1.0\n")
            for nm, r in zip(names, aln):
                f.write(f"{nm} {r.tobytes().decode()}\n")
            f.write("//\n")
        t, rss, text = ours(npy, "exact", thr, os.path.join(args.dir, f"q{n}.ours.nwk"))
        if shutil.which("quicktree"):
            qt = os.path.join(args.dir, f"q{n}.qt.nwk")
            pt, prss, _ = run_child(["quicktree", "-in", "a", "-out", "t", sto], stdout_path=qt)
            rfv = rf(text, open(qt).read(), names)
        else:
            pt, prss, rfv = float("nan"), float("nan"), "-"
        row(f"exact vs quicktree n={n} L={args.exact_sites}", t, pt, rss, prss, rfv)

    # ---- every form against FastTree's NJ phase ------------------------------------------------------------------
    peer = "fasttreeMP" if thr > 1 else "fasttree"
    env = dict(os.environ, OMP_NUM_THREADS=str(thr))
    for n in [int(x) for x in args.taxa.split(",") if x]:
        aln = simulate(n, args.sites, 7 * n)
        names = [f"s{k}" for k in range(n)]
        npy = os.path.join(args.dir, f"f{n}.npy")
        np.save(npy, aln)
        fa = os.path.join(args.dir, f"f{n}.fa")
        with open(fa, "w") as f:
            for nm, r in zip(names, aln):
                f.write(f">{nm}\n{r.tobytes().decode()}\n")
        if shutil.which(peer):
            ft = os.path.join(args.dir, f"f{n}.ft.nwk")
            pt, prss, _ = run_child([peer, "-nt", "-noml", "-nome", "-nosupport", fa], env=env, stdout_path=ft)
            peer_text = open(ft).read()
        else:
            pt, prss, peer_text = float("nan"), float("nan"), None
        exact_text = None
        results = {}
        for form in args.forms.split(","):
            t, rss, text = ours(npy, form, thr, os.path.join(args.dir, f"f{n}.{form}.nwk"))
            results[form] = (t, rss, text)
            if form == "exact":
                exact_text = text
        for form, (t, rss, text) in results.items():
            rfv = rf(text, exact_text, names) if exact_text else "-"
            row(f"{form} vs {peer} n={n} L={args.sites}", t, pt, rss, prss, rfv)
        if peer_text and exact_text:
            print(f"  {peer} RF to our exact tree: {rf(peer_text, exact_text, names)}")
        if "exact" in results and "rapid-core" in results:
            print(f"  rapid-core / exact time: {results['rapid-core'][0] / results['exact'][0]:.3f}")
        if "exact" in results and "lt-lazyq" in results:
            print(f"  lt-lazyq / exact peak RSS: {results['lt-lazyq'][1] / results['exact'][1]:.3f}")


if __name__ == "__main__":
    main()
