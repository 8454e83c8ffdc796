"""Benchmark of farmcpu_packed_to_tsv: a full FarmCPU run on a packed matrix with planted QTNs (2,000 samples x
100,000 markers, 1% missing calls) against the NumPy/SciPy re-implementation of tests/stats/farmcpu_numpy.py on the
same data (its matrix products on BLAS with every core), and, for scale, one `plink2 --glm` pass with the final
pseudo-QTNs as covariates times the number of scans FarmCPU ran (iterations + the final scan).

Usage: python bench/bench_farmcpu.py [--samples N] [--markers M] [--threads T] [--quick] [--skip-reference]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import tavrel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "stats"))
import farmcpu_numpy as ref  # noqa: E402


def plink2_pass(d, qtns, workdir, threads):
    """Seconds of one plink2 --glm pass over the same packed rows with the covariates and the pseudo-QTN dosages
    (decoded as FarmCPU decodes them) as covariates; None without plink2."""
    exe = shutil.which("plink2")
    if exe is None:
        return None
    n, m = d["n_samples"], d["packed"].shape[0]
    prefix = os.path.join(workdir, "fc")
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        f.write(np.ascontiguousarray(d["packed"]).tobytes())
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"{c}\tv{i}\t0\t{p}\tG\tA\n" for i, (c, p) in enumerate(zip(d["chrom"], d["pos"])))
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f{i}\ts{i}\t0\t0\t0\t{y:.17g}\n" for i, y in enumerate(d["y"]))
    mk = ref.Markers(d["packed"], n, np.array(qtns, dtype=np.int64), None, d["row_flip"][qtns], d["row_maf"][qtns])
    cov = np.column_stack([d["x_cov"], mk.columns(list(range(len(qtns))))])
    with open(prefix + ".cov", "w") as f:
        f.write("#FID\tIID\t" + "\t".join(f"C{j}" for j in range(cov.shape[1])) + "\n")
        f.writelines(f"f{i}\ts{i}\t" + "\t".join(f"{v:.17g}" for v in row) + "\n" for i, row in enumerate(cov))
    cmd = [exe, "--bfile", prefix, "--covar", prefix + ".cov", "--glm", "hide-covar", "--covar-variance-standardize",
           "--threads", str(threads), "--memory", "4000", "--out", prefix + ".glm"]
    t = time.perf_counter()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--quick", action="store_true", help="500 x 10,000 markers")
    ap.add_argument("--skip-reference", action="store_true")
    args = ap.parse_args()
    n, m = (500, 10000) if args.quick else (args.samples, args.markers)
    causal = [m // 10, m // 2, (9 * m) // 10]
    d = ref.simulate(n, m, causal, [0.5, -0.4, 0.45], seed=1, n_chrom=5)
    print(f"data: n={n}, m={m}, QTNs at {causal}, threads={args.threads}")

    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "fc.tsv")
        pseudo = os.path.join(work, "fc.qtn.tsv")
        reports = []
        t = time.perf_counter()
        got = tavrel.farmcpu_packed_to_tsv(d["y"], d["x_cov"], d["chrom"], d["pos"], d["allele0"], d["allele1"],
                                           d["packed"], n, d["row_flip"], d["row_maf"], out, threads=args.threads,
                                           pseudo_tsv=pseudo, progress_callback=lambda *a: reports.append(a))
        t_tavrel = time.perf_counter() - t
        scans = len(reports) + 1
        print(f"tavrel farmcpu_packed_to_tsv: {t_tavrel:.2f} s  (result {got}, {len(reports)} iterations, "
              f"{scans} scans)")

        if not args.skip_reference:
            t = time.perf_counter()
            r = ref.farmcpu(d["y"], d["x_cov"], d["chrom"], d["pos"], d["packed"], n, d["row_flip"], d["row_maf"])
            t_ref = time.perf_counter() - t
            same = r["iterations"] == len(reports) and len(r["qtns"]) == got[1]
            print(f"NumPy/SciPy re-implementation: {t_ref:.2f} s  (pseudo-QTNs {r['qtns']}, "
                  f"{r['iterations']} iterations; same run: {same})")
            print(f"ratio: {t_ref / t_tavrel:.1f}x")

        index = {(c, p): i for i, (c, p) in enumerate(zip(d["chrom"], d["pos"]))}
        qtns = []
        if os.path.exists(pseudo):
            with open(pseudo) as f:
                qtns = [index[(line.split("\t")[0], int(line.split("\t")[1]))] for line in f.readlines()[1:]]
        t_plink = plink2_pass(d, qtns, work, args.threads)
        if t_plink is None:
            print("plink2: not found")
        else:
            print(f"plink2 --glm, one pass with {got[1]} covariates added: {t_plink:.2f} s; x {scans} scans = "
                  f"{t_plink * scans:.2f} s")


if __name__ == "__main__":
    main()
