"""Data and timing helpers shared by the benchmark scripts."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def pack_codes(codes):
    """(rows, n) 2-bit BED codes -> (rows, ceil(n/4)) row bytes (sample k at bit pair 2*(k % 4) of byte k // 4)."""
    rows, n = codes.shape
    padded = np.zeros((rows, 4 * ((n + 3) // 4)), np.uint8)
    padded[:, :n] = codes
    return (padded[:, 0::4] | (padded[:, 1::4] << 2) | (padded[:, 2::4] << 4) | (padded[:, 3::4] << 6)).astype(np.uint8)


def write_random_bed(prefix, n, m, *, seed=1, freq=(0.005, 0.5), missing=(0.0, 0.12), chromosomes=1,
                     chunk=20000, phenotypes=None, on_chunk=None):
    """Writes prefix.bed/.bim/.fam of n samples and m variants in Hardy-Weinberg proportions: per variant a
    counted-allele frequency uniform on `freq` and a missing rate uniform on `missing` (a number: that rate for
    every variant). Variants are spread evenly over `chromosomes`. on_chunk(start, dosages) sees each chunk's
    dosages (float32, -9 for missing) before it is written; phenotypes (length n) go into the FAM file."""
    rng = np.random.default_rng(seed)
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, chunk):
            rows = min(chunk, m - start)
            p = rng.uniform(*freq, size=(rows, 1)).astype(np.float32)
            if np.isscalar(missing):
                miss = np.full((rows, 1), missing, np.float32)
            else:
                miss = rng.uniform(*missing, size=(rows, 1)).astype(np.float32)
            u = rng.random((rows, n), dtype=np.float32)
            # One uniform per call, by inverse transform: missing, 0, 1, 2 copies.
            q0 = miss + (1 - miss) * (1 - p) ** 2
            q1 = q0 + (1 - miss) * 2 * p * (1 - p)
            codes = np.where(u < miss, 1, np.where(u < q0, 0, np.where(u < q1, 2, 3))).astype(np.uint8)
            if on_chunk is not None:
                on_chunk(start, np.array([0, -9, 1, 2], np.float32)[codes])
            f.write(pack_codes(codes).tobytes())
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"{1 + chromosomes * i // m}\tsnp{i}\t0\t{i + 1}\tA\tG\n" for i in range(m))
    pheno = ["-9"] * n if phenotypes is None else [f"{v:.17g}" for v in phenotypes]
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f{k}\ts{k}\t0\t0\t1\t{pheno[k]}\n" for k in range(n))
    return prefix


def best_of(fn, repeat):
    """The shortest of `repeat` wall-clock times of fn()."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def best_time_and_result(fn, repeat):
    """The shortest of `repeat` wall-clock times of fn(), and the result of the last call."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def run_json(code, *args, threads):
    """Runs `python -c code args...` in a fresh process with OPENBLAS_NUM_THREADS = OMP_NUM_THREADS = threads and
    the bench folder as working directory; returns the JSON of its last output line (exits with its stderr when
    it fails)."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def cached_random_bed(data_dir, name, n, m, **kw):
    """data_dir/<name>_<n>x<m>: a random BED fileset (write_random_bed with `kw`), written only when no complete
    one of that shape is there yet."""
    os.makedirs(data_dir, exist_ok=True)
    prefix = os.path.join(data_dir, f"{name}_{n}x{m}")
    bed_size = 3 + (n + 3) // 4 * m
    if not (os.path.exists(prefix + ".bed") and os.path.getsize(prefix + ".bed") == bed_size
            and os.path.exists(prefix + ".fam") and os.path.exists(prefix + ".bim")):
        print(f"writing {prefix}.bed ({bed_size / 2**20:.0f} MiB) ...", flush=True)
        write_random_bed(prefix, n, m, **kw)
    return prefix


def cached_phenotyped_bed(data_dir, name, n, m, seed):
    """data_dir/<name>_<n>x<m>: a random BED fileset (write_random_bed with `seed`, frequencies 0.05..0.5, 1%
    missing) with standard normal phenotypes (seed 3) also saved as <prefix>.y.npy; written only once."""
    prefix = os.path.join(data_dir, f"{name}_{n}x{m}")
    if not os.path.exists(prefix + ".y.npy"):
        os.makedirs(data_dir, exist_ok=True)
        y = np.random.default_rng(3).normal(size=n)
        write_random_bed(prefix, n, m, seed=seed, freq=(0.05, 0.5), missing=0.01, chunk=5000, phenotypes=y)
        np.save(prefix + ".y.npy", y)
    return prefix


def gemma_kinship_then_vc(prefix, threads, data_dir, vc, out):
    """Wall times of `gemma -bfile prefix -gk 1` followed by `gemma -p pheno -k K -vc <vc> -o <out>` (phenotypes
    from <prefix>.y.npy) in a scratch folder under data_dir: (total seconds, -gk seconds, text of <out>.log.txt)."""
    work = tempfile.mkdtemp(dir=data_dir)
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    np.savetxt(os.path.join(work, "pheno.txt"), np.load(prefix + ".y.npy"), fmt="%.17g")
    t = time.perf_counter()
    subprocess.run(["gemma", "-bfile", prefix, "-gk", "1", "-o", "k"], cwd=work, check=True, capture_output=True,
                   env=env)
    t_gk = time.perf_counter() - t
    subprocess.run(["gemma", "-p", "pheno.txt", "-k", "output/k.cXX.txt", "-vc", str(vc), "-o", out], cwd=work,
                   check=True, capture_output=True, env=env)
    total = time.perf_counter() - t
    with open(os.path.join(work, "output", out + ".log.txt")) as f:
        log = f.read()
    shutil.rmtree(work)
    return total, t_gk, log
