"""GBLUP and packed M'M benchmark on random BED filesets, equal threads T for every contender.

gblup_reml_packed_bed (all samples trained, threads=T) against:
- `gemma -bfile p -gk 1` plus `gemma -p pheno -k K -vc 2` (REML) on the same fileset (wall times of the processes);
- the floor of the GRM path: the float64 SYRK of the centred decoded matrix (scipy dsyrk by blocks of 5000 variants,
  decoding not timed) plus numpy.linalg.eigh of the result;
at n x m (GRM path) and n x m_small (marker-space path, also timed with TQ_GBLUP_PACKED_FORCE_GRM_EIG=1).
packed_mtm_f64 (threads=T) against NumPy X.T @ X on the decoded float64 matrix (decoding not timed), at n x m_mtm.
Each contender runs in a fresh process with OPENBLAS_NUM_THREADS=T.

Usage: python3 bench/bench_gblup.py [--n 3000] [--m 50000] [--m-small 1000] [--m-mtm 20000] [--threads 4]
       [--skip-gemma]
"""
import argparse
import os
import shutil
import tempfile

from benchdata import cached_phenotyped_bed, gemma_kinship_then_vc, run_json

DATA_DIR = os.path.join(tempfile.gettempdir(), "tavrel_bench_gblup")

PRELUDE = r"""
import json, os, sys, time
import numpy as np
import tavrel

def decoded_rows(prefix, start, stop):
    packed, _, maf, _, n = tavrel.load_bed_2bit_packed(prefix)
    flip = tavrel.bed_packed_row_flip_mask(packed, n)
    rows = packed[start:stop]
    codes = np.stack([(rows >> s) & 3 for s in (0, 2, 4, 6)], axis=-1).reshape(rows.shape[0], -1)[:, :n]
    x = np.array([0, 0, 1, 2], np.float64)[codes]
    f = flip[start:stop]
    x[f] = 2 - x[f]
    return x, codes, maf[start:stop], n
"""

OURS_GBLUP = PRELUDE + r"""
prefix, threads, force = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
if force:
    os.environ["TQ_GBLUP_PACKED_FORCE_GRM_EIG"] = "1"
y = np.load(prefix + ".y.npy")
train = np.arange(y.size, dtype=np.int64)
t = time.perf_counter()
r = tavrel.gblup_reml_packed_bed(prefix, train, y, threads=threads, return_variance_components=True)
sec = time.perf_counter() - t
print(json.dumps({"seconds": sec, "h2": r[2], "delta": r[3], "backend": r[6], "eigh": r[7], "sg": r[9],
                  "se": r[10]}))
"""

FLOOR_GRM = PRELUDE + r"""
from scipy.linalg.blas import dsyrk
prefix = sys.argv[1]
m = int(sys.argv[2])
K = None
syrk = 0.0
for start in range(0, m, 5000):
    x, codes, maf, n = decoded_rows(prefix, start, min(m, start + 5000))
    p = np.clip(maf.astype(np.float64), 0, 0.5)
    z = np.where(codes == 1, 0.0, x - 2 * p[:, None])
    z = np.asfortranarray(z.T)  # n x rows
    t = time.perf_counter()
    K = dsyrk(1.0, z, lower=1) if K is None else dsyrk(1.0, z, beta=1.0, c=K, lower=1, overwrite_c=1)
    syrk += time.perf_counter() - t
K = K + np.tril(K, -1).T
t = time.perf_counter()
np.linalg.eigh(K)
eigh = time.perf_counter() - t
print(json.dumps({"syrk": syrk, "eigh": eigh}))
"""

OURS_MTM = PRELUDE + r"""
prefix, threads = sys.argv[1], int(sys.argv[2])
packed, _, maf, _, n = tavrel.load_bed_2bit_packed(prefix)
flip = tavrel.bed_packed_row_flip_mask(packed, n)
best = 1e9
for _ in range(2):
    t = time.perf_counter()
    K = tavrel.packed_mtm_f64(packed, n, flip, maf, threads=threads)
    best = min(best, time.perf_counter() - t)
np.save(prefix + ".mtm_diag.npy", np.diag(K))
print(json.dumps({"seconds": best}))
"""

NUMPY_MTM = PRELUDE + r"""
prefix, m = sys.argv[1], int(sys.argv[2])
x, codes, maf, n = decoded_rows(prefix, 0, m)
x = np.where(codes == 1, 2.0 * maf.astype(np.float64)[:, None], x)
best = 1e9
for _ in range(2):
    t = time.perf_counter()
    K = x.T @ x
    best = min(best, time.perf_counter() - t)
ours = np.load(prefix + ".mtm_diag.npy")
print(json.dumps({"seconds": best, "diag_rel_err": float(np.abs(np.diag(K) - ours).max() / np.abs(ours).max())}))
"""


def make_fileset(n, m):
    return cached_phenotyped_bed(DATA_DIR, "gblup", n, m, seed=7)


def gemma_reml(prefix, threads):
    total, t_gk, log = gemma_kinship_then_vc(prefix, threads, DATA_DIR, 2, "vc")
    pve = log.split("## pve estimates =")[1].split("\n")[0].split() if "## pve estimates =" in log else ["?"]
    return total, t_gk, pve


def report_gblup(label, prefix, m, a, with_floor):
    ours = run_json(OURS_GBLUP, prefix, a.threads, 0, threads=a.threads)
    print(f"{label}: n = {a.n}, m = {m}, threads = {a.threads}")
    print(f"  ours ({ours['backend']}) {ours['seconds']:8.2f} s (eigh {ours['eigh']:.2f} s)  h2 = {ours['h2']:.4f}")
    if with_floor:
        fl = run_json(FLOOR_GRM, prefix, m, threads=a.threads)
        floor = fl["syrk"] + fl["eigh"]
        print(f"  floor dsyrk + eigh {floor:8.2f} s (syrk {fl['syrk']:.2f} s, eigh {fl['eigh']:.2f} s)  "
              f"ratio ours/floor = {ours['seconds'] / floor:.2f}")
    else:
        forced = run_json(OURS_GBLUP, prefix, a.threads, 1, threads=a.threads)
        print(f"  forced GRM path {forced['seconds']:8.2f} s  h2 = {forced['h2']:.4f}  "
              f"speed-up forced/marker = {forced['seconds'] / ours['seconds']:.2f}x")
    if not a.skip_gemma and shutil.which("gemma"):
        total, t_gk, pve = gemma_reml(prefix, a.threads)
        print(f"  GEMMA -gk 1 + -vc 2 {total:8.2f} s (-gk {t_gk:.2f} s)  pve = {' '.join(pve)}")
        print(f"  speed-up GEMMA/ours = {total / ours['seconds']:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=3000)
    ap.add_argument("--m", type=int, default=50000)
    ap.add_argument("--m-small", type=int, default=1000)
    ap.add_argument("--m-mtm", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--skip-gemma", action="store_true")
    a = ap.parse_args()

    report_gblup("GBLUP, GRM path", make_fileset(a.n, a.m), a.m, a, with_floor=True)
    report_gblup("GBLUP, marker-space path", make_fileset(a.n, a.m_small), a.m_small, a, with_floor=False)

    prefix = make_fileset(a.n, a.m_mtm)
    ours = run_json(OURS_MTM, prefix, a.threads, threads=a.threads)
    ref = run_json(NUMPY_MTM, prefix, a.m_mtm, threads=a.threads)
    print(f"packed_mtm_f64: n = {a.n}, m = {a.m_mtm}, threads = {a.threads}")
    print(f"  ours {ours['seconds']:8.2f} s, NumPy X.T @ X {ref['seconds']:8.2f} s, ratio ours/floor = "
          f"{ours['seconds'] / ref['seconds']:.2f}  (max diag rel. diff {ref['diag_rel_err']:.1e})")


if __name__ == "__main__":
    main()
