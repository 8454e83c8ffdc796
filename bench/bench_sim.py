"""Simulated genotypes and trait values: SimEngine against the best NumPy route and against plink1.9 --simulate-qt.

ours   SimEngine(NSNP, NIDV, chunk_size=CHUNK, beta_sd=0.5), next_chunk(y) until None, with 1 and 8 pool threads
       (TAVREL_NUM_THREADS, one subprocess each);
numpy  per chunk: allele frequencies and uniforms from Generator.random(dtype=np.float32), dosages from comparing
       them with q0 and q1, then y += g.T.astype(np.float32) @ beta (blocks of BLOCK rows inside each chunk, so the
       float32 uniforms stay a few hundred MB);
plink  plink1.9 --simulate-qt with the same frequency bounds and NIDV samples (single-threaded, writes its fileset).

Each time is the best of a few runs (ours 3, the others 2): the machine is often shared.
Ratio = their time / our time (higher is better). Keystream GB/s counts the 4-byte words our per-SNP generators
produce (one per unrelated individual). Targets: one thread >= NumPy (goal 1.5x) and 3x plink1.9; eight threads 5x
NumPy.

Usage: bench_sim.py [nsnp] [nidv]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

NSNP = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
NIDV = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
CHUNK = 50_000
BLOCK = 5_000
LOW, HIGH = 0.02, 0.45

OURS = textwrap.dedent(f"""
    import time, numpy as np, tavrel
    eng = tavrel.SimEngine({NSNP}, {NIDV}, chunk_size={CHUNK}, maf_low={LOW}, maf_high={HIGH}, seed=1,
                           beta_seed=2, beta_sd=0.5)
    y = np.zeros({NIDV}, dtype=np.float32)
    t0 = time.perf_counter()
    while eng.next_chunk(y) is not None:
        pass
    print(time.perf_counter() - t0, float(np.abs(y).sum()))
""")


def run_ours(threads):
    # NumPy's own BLAS threads have no work here; one keeps them from competing for the cores.
    env = dict(os.environ, TAVREL_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", OURS], env=env, check=True, capture_output=True, text=True)
    return float(out.stdout.split()[0])


def run_numpy():
    rng = np.random.default_rng(1)
    y = np.zeros(NIDV, dtype=np.float32)
    lo, hi = np.float32(LOW), np.float32(HIGH)
    t0 = time.perf_counter()
    for start in range(0, NSNP, CHUNK):
        rows = min(CHUNK, NSNP - start)
        p = rng.random(rows, dtype=np.float32) * (hi - lo) + lo
        q0 = (1 - p) * (1 - p)
        q1 = (p + p) * (1 - p) + q0
        beta = (rng.standard_normal(rows, dtype=np.float32) * np.float32(0.5))
        for b in range(0, rows, BLOCK):
            e = min(rows, b + BLOCK)
            u = rng.random((e - b, NIDV), dtype=np.float32)
            g = (u >= q0[b:e, None]).view(np.int8) + (u >= q1[b:e, None]).view(np.int8)
            y += g.T.astype(np.float32) @ beta[b:e]
    return time.perf_counter() - t0


def run_plink():
    if shutil.which("plink1.9") is None:
        return None
    with tempfile.TemporaryDirectory() as d:
        model = os.path.join(d, "sim.txt")
        with open(model, "w") as f:
            f.write(f"{NSNP} qt {LOW} {HIGH} 0.0 0\n")
        t0 = time.perf_counter()
        subprocess.run(["plink1.9", "--simulate-qt", model, "--simulate-n", str(NIDV), "--make-bed", "--threads", "1",
                        "--out", os.path.join(d, "pl")], check=True, capture_output=True)
        return time.perf_counter() - t0


def main():
    print(f"{NSNP} SNPs x {NIDV} individuals, chunks of {CHUNK}, beta_sd 0.5")
    t1 = min(run_ours(1) for _ in range(3))
    t8 = min(run_ours(8) for _ in range(3))
    tn = min(run_numpy() for _ in range(2))
    tp = run_plink()
    if tp is not None:
        tp = min(tp, run_plink())
    gb = NSNP * NIDV * 4 / 1e9
    print(f"ours, 1 thread   {t1:8.2f} s   keystream {gb / t1:6.2f} GB/s")
    print(f"ours, 8 threads  {t8:8.2f} s   keystream {gb / t8:6.2f} GB/s")
    print(f"numpy            {tn:8.2f} s   ratio 1 thread {tn / t1:5.2f}x (target >= 1, goal 1.5)   "
          f"ratio 8 threads {tn / t8:5.2f}x (target 5)")
    if tp is None:
        print("plink1.9         not installed")
    else:
        print(f"plink1.9         {tp:8.2f} s   ratio 1 thread {tp / t1:5.2f}x (target 3)")


if __name__ == "__main__":
    main()
