"""Benchmark of the packed mixed-model scans on a simulated PLINK fileset (default 2,000 samples x 100,000 SNPs in
four sub-populations, Fst 0.05, a polygenic phenotype of heritability 0.5), one kinship for every tool: GEMMA's
`-gk 1` of the fileset, eigendecomposed once by NumPy (the eigendecomposition time is printed apart).

- lmm_reml_assoc_packed_f32_to_tsv against `gemma -lmm 1` (REML per SNP): one thread each (target: ours at least
  2x faster), then every core for both;
- fastlmm_assoc_packed_f32_to_tsv against fastlmm's single_snp (PyPI `fastlmm`, run by the interpreter of
  --fastlmm-python, default .peer-venv/bin/python of the repository; target at least 20x faster) and against the
  SGEMM floor: NumPy float32 products (decoded block) @ U of the same total size, same thread count (target: within
  2x of the floor).

Every timed run is a child process whose thread counts are set before anything loads: TAVREL_NUM_THREADS (our
default pool: the packed scans decode and, in the FaST-LMM scan, rotate on it whatever `threads` says),
OPENBLAS_NUM_THREADS / OMP_NUM_THREADS / MKL_NUM_THREADS (NumPy, GEMMA, fastlmm). GEMMA's time is the whole command
(it reads the fileset and eigendecomposes the kinship itself); ours and fastlmm's exclude reading the fileset and
the eigendecomposition, which the table prints. The agreement with each peer is printed beside the times.

Usage: python bench/bench_lmm_packed.py [--quick] [--samples N] [--variants M] [--threads T] [--tol 0.01]
                                        [--dir /tmp/tavrel_bench_lmm_packed] [--skip gemma,fastlmm,fastlmm-all,floor]
The fileset, kinship and eigendecomposition are made once under --dir and reused.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

# NumPy's threaded OpenBLAS would spin beside the other work of this process (the eigendecomposition is cached); the
# timed children set their own thread counts.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
QUICK = (1000, 20000)
# The FaST-LMM null fit is one Brent search on n-vectors (microseconds); at the entry's default tolerance 0.01 its
# ratio stays about 1% from fastlmm's, which then shows in every beta.
FASTLMM_NULL_TOL = 1e-8
N_POPS, FST = 4, 0.05


def thread_env(threads):
    env = dict(os.environ)
    for key in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "TAVREL_NUM_THREADS"):
        env.pop(key, None)
        if threads > 0:
            env[key] = str(threads)
    return env


# ---- data --------------------------------------------------------------------------------------------------------

def make_fileset(prefix, n, m, seed=7, chunk=10000):
    """prefix.bed/.bim/.fam: N_POPS sub-populations of equal size, Balding-Nichols frequencies around an ancestral
    frequency uniform on [0.05, 0.5], Hardy-Weinberg genotypes, no missing calls; y = polygenic part (1,000 SNPs of
    the first chunk) + noise, heritability 0.5, written in the 6th .fam column."""
    import numpy as np
    from benchdata import pack_codes

    rng = np.random.default_rng(seed)
    pop = np.arange(n) * N_POPS // n
    y_genetic = None
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for start in range(0, m, chunk):
            rows = min(chunk, m - start)
            p_anc = rng.uniform(0.05, 0.5, size=rows)
            a, b = p_anc * (1 - FST) / FST, (1 - p_anc) * (1 - FST) / FST
            p = rng.beta(a[:, None], b[:, None], size=(rows, N_POPS)).astype(np.float32)[:, pop]
            u = rng.random((rows, n), dtype=np.float32)
            q0 = (1 - p) ** 2
            q1 = q0 + 2 * p * (1 - p)
            codes = np.where(u < q0, 0, np.where(u < q1, 2, 3)).astype(np.uint8)
            if start == 0:
                k = min(1000, rows)
                g = np.array([0, 0, 1, 2], np.float64)[codes[:k]]
                g -= g.mean(axis=1, keepdims=True)
                y_genetic = rng.normal(size=k) @ g
            f.write(pack_codes(codes).tobytes())
    e = rng.normal(size=n)
    y = 10 + y_genetic * np.sqrt(0.5 / y_genetic.var()) + e * np.sqrt(0.5 / e.var())
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"{1 + 10 * i // m}\tsnp{i}\t0\t{i + 1}\tA\tG\n" for i in range(m))
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f{k}\ts{k}\t0\t0\t1\t{y[k]:.17g}\n" for k in range(n))
    np.save(prefix + ".y.npy", y)


def run_gemma(directory, args, threads):
    t = time.perf_counter()
    subprocess.run(["gemma", *args], cwd=directory, check=True, env=thread_env(threads), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def prepare(args):
    import numpy as np

    directory = Path(args.dir)
    directory.mkdir(parents=True, exist_ok=True)
    prefix = str(directory / f"lmmp_{args.samples}x{args.variants}")
    name = Path(prefix).name
    if not os.path.exists(prefix + ".y.npy"):
        t = time.perf_counter()
        make_fileset(prefix, args.samples, args.variants)
        print(f"generated {prefix} in {time.perf_counter() - t:.1f} s")
    kin = directory / "output" / f"{name}.kin.cXX.txt"
    if not kin.exists():
        t = run_gemma(directory, ["-bfile", name, "-gk", "1", "-o", f"{name}.kin"], 0)
        print(f"gemma -gk 1: {t:.1f} s")
    if not os.path.exists(prefix + ".eig_u.npy"):
        kinship = np.loadtxt(kin)
        np.save(prefix + ".kin.npy", kinship)
        t = time.perf_counter()
        s, u = np.linalg.eigh(kinship)
        np.save(prefix + ".eig_s.npy", s)
        np.save(prefix + ".eig_u.npy", u)
        (directory / f"{name}.eigh_seconds").write_text(f"{time.perf_counter() - t:.3f}")
    eigh_seconds = float((directory / f"{name}.eigh_seconds").read_text())
    return prefix, kin, eigh_seconds


# ---- the timed runs (child processes) ---------------------------------------------------------------------------

def load_inputs(prefix):
    import numpy as np

    import tavrel
    packed, _missing, row_maf, _sd, row_flip, keep, n, m = tavrel.prepare_bed_2bit_packed(prefix)
    assert keep.all()
    bim = [line.split("\t") for line in Path(prefix + ".bim").read_text().splitlines()]
    sites = dict(chrom=[b[0] for b in bim], pos=[int(b[3]) for b in bim], allele0=[b[5] for b in bim],
                 allele1=[b[4] for b in bim])
    s, u = np.load(prefix + ".eig_s.npy"), np.load(prefix + ".eig_u.npy")
    y = np.load(prefix + ".y.npy")
    return packed, row_flip, row_maf, n, sites, s, u, y


def child(kind, prefix, threads, tol, out):
    """Runs one timed scan in this process and prints {"seconds": ..., ...} as its last line."""
    import numpy as np

    import tavrel
    packed, row_flip, row_maf, n, sites, s, u, y = load_inputs(prefix)
    result = {}
    if kind == "reml":
        xcov = u.T @ np.ones((n, 1))
        y_rot = u.T @ y
        u_t = np.ascontiguousarray(u.T, dtype=np.float32)
        t = time.perf_counter()
        tavrel.lmm_reml_assoc_packed_f32_to_tsv(packed, n, row_flip, row_maf, s, xcov, y_rot, u_t, out_tsv=out,
                                                threads=threads, tol=tol, **sites)
        result["seconds"] = time.perf_counter() - t
    elif kind == "fastlmm":
        u32, s32 = np.ascontiguousarray(u, dtype=np.float32), s.astype(np.float32)
        t = time.perf_counter()
        lbd, _ml0, _reml0 = tavrel.fastlmm_assoc_packed_f32_to_tsv(
            packed=packed, n_samples=n, row_flip=row_flip, row_maf=row_maf, u=u32, s=s32, y=y, x=None,
            sample_indices=None, low=-5.0, high=5.0, max_iter=50, tol=FASTLMM_NULL_TOL, tau=0.0, threads=threads,
            model="add", out_tsv=out, progress_callback=None, progress_every=0, fixed_lbd=None, fixed_ml0=None,
            row_indices=None, **sites)
        result["seconds"] = time.perf_counter() - t
        result["lbd"] = lbd
    elif kind == "floor":
        # The rotation's cost does not depend on the values: one decoded-like block, multiplied as often as the
        # scan's m rows need.
        m = packed.shape[0]
        block = min(m, 8192)
        rng = np.random.default_rng(1)
        g = rng.integers(0, 3, size=(block, n)).astype(np.float32)
        g -= g.mean(axis=1, keepdims=True)
        u32 = np.ascontiguousarray(u, dtype=np.float32)
        rows = 0
        t = time.perf_counter()
        while rows < m:
            take = min(block, m - rows)
            _ = g[:take] @ u32
            rows += take
        result["seconds"] = time.perf_counter() - t
    print(json.dumps(result))


def timed_child(kind, prefix, threads, tol, out):
    proc = subprocess.run([sys.executable, __file__, "--child", kind, "--prefix", prefix, "--threads", str(threads),
                           "--tol", repr(tol), "--out", out], env=thread_env(threads), capture_output=True,
                          text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{kind} run failed:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- agreement -------------------------------------------------------------------------------------------------

def read_table(path, key, value_columns):
    import numpy as np
    lines = Path(path).read_text().splitlines()
    header = lines[0].split("\t")
    cols = [header.index(c) for c in value_columns]
    keys, values = [], []
    for line in lines[1:]:
        f = line.split("\t")
        keys.append(f[header.index(key)] if key else len(keys))
        values.append([float(f[c]) for c in cols])
    return keys, np.array(values)


def dosage_sd(prefix, chunk=4096):
    """The population standard deviation of every row's dosage (no missing calls in the simulated fileset), by which
    single_snp standardises the SNPs."""
    import numpy as np

    import tavrel
    loaded = tavrel.prepare_bed_2bit_packed(prefix)
    packed, n = loaded[0], loaded[6]
    value = np.array([0.0, np.nan, 1.0, 2.0])
    out = np.empty(packed.shape[0])
    for start in range(0, packed.shape[0], chunk):
        block = packed[start:start + chunk]
        codes = np.stack([(block >> (2 * k)) & 3 for k in range(4)], axis=2).reshape(block.shape[0], -1)[:, :n]
        out[start:start + chunk] = value[codes].std(axis=1)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100000)
    ap.add_argument("--quick", action="store_true", help=f"{QUICK[0]} samples x {QUICK[1]} SNPs")
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="the all-core thread count")
    ap.add_argument("--tol", type=float, default=0.01, help="our REML search tolerance (the entry's default)")
    ap.add_argument("--dir", default="/tmp/tavrel_bench_lmm_packed")
    ap.add_argument("--skip", default="", help="comma-separated: gemma, fastlmm, fastlmm-all (its all-core run), floor")
    ap.add_argument("--fastlmm-python", default=str(REPO / ".peer-venv" / "bin" / "python"))
    ap.add_argument("--child")
    ap.add_argument("--prefix")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.prefix, args.threads, args.tol, args.out)
        return
    if args.quick:
        args.samples, args.variants = QUICK
    skip = set(filter(None, args.skip.split(",")))
    if shutil.which("gemma") is None:
        sys.exit("gemma is needed for the kinship")
    import numpy as np

    import tavrel
    prefix, kin, eigh_seconds = prepare(args)
    name, directory = Path(prefix).name, Path(args.dir)
    n, m, T = args.samples, args.variants, args.threads
    print(f"n={n} m={m}; NumPy eigh of GEMMA's kinship (cached, not in any time below): {eigh_seconds:.2f} s")
    flips = tavrel.prepare_bed_2bit_packed(prefix)[4]
    sign = np.where(flips, 1.0, -1.0)  # GEMMA counts the 5th .bim column's allele: the decoded one when flipped

    # REML per SNP against gemma -lmm 1.
    have_reml = hasattr(tavrel, "lmm_reml_assoc_packed_f32_to_tsv")
    if not have_reml:
        print("lmm_reml_assoc_packed_f32_to_tsv is not built")
    for threads in (1, T):
        ours = peer = None
        if have_reml:
            ours = timed_child("reml", prefix, threads, args.tol, prefix + f".reml{threads}.tsv")["seconds"]
            print(f"lmm_reml_assoc_packed_f32_to_tsv threads={threads:<2d} tol={args.tol:g}: {ours:8.2f} s", flush=True)
        if "gemma" not in skip:
            out = f"{name}.lmm{threads}"
            peer = run_gemma(directory, ["-bfile", name, "-k", str(kin), "-lmm", "1", "-o", out],
                             threads if threads == 1 else 0)
            print(f"  gemma -lmm 1 ({'1 thread' if threads == 1 else 'all threads'}): {peer:8.2f} s", flush=True)
        if ours is not None and peer is not None:
            rs, g = read_table(directory / "output" / f"{out}.assoc.txt", "rs", ["beta", "se"])
            _, o = read_table(prefix + f".reml{threads}.tsv", None, ["beta", "se"])
            idx = np.array([int(r[3:]) for r in rs])
            dev = np.abs(o[idx, 0] * sign[idx] - g[:, 0]) / g[:, 1]
            print(f"  gemma/ours {peer / ours:5.2f}x (ours plus the eigh {peer / (ours + eigh_seconds):5.2f}x)   "
                  f"|dbeta|/se vs gemma: max {dev.max():.1e}, 99.9% {np.quantile(dev, 0.999):.1e} ({len(rs)} SNPs "
                  f"after gemma's QC; our table has 4 decimals)", flush=True)

    # FaST-LMM: against fastlmm's single_snp and the SGEMM floor.
    have_fast = hasattr(tavrel, "fastlmm_assoc_packed_f32_to_tsv")
    if not have_fast:
        print("fastlmm_assoc_packed_f32_to_tsv is not built")
    peer_python = args.fastlmm_python
    if "fastlmm" not in skip and not Path(peer_python).exists():
        print(f"fastlmm: no interpreter at {peer_python} (python -m venv .peer-venv; .peer-venv/bin/pip install "
              f"fastlmm)")
        skip.add("fastlmm")
    kinship = np.load(prefix + ".kin.npy")
    row_sd = dosage_sd(prefix)
    for threads in (1, T):
        table = prefix + f".fastlmm{threads}.tsv"
        ours = None
        if have_fast:
            r = timed_child("fastlmm", prefix, threads, args.tol, table)
            ours = r["seconds"]
            print(f"fastlmm_assoc_packed_f32_to_tsv threads={threads:<2d}: {ours:8.2f} s (lambda {r['lbd']:.6g})",
                  flush=True)
        if "floor" not in skip:
            floor = timed_child("floor", prefix, threads, args.tol, "")["seconds"]
            ratio = f"   ours/floor {ours / floor:5.2f}" if ours else ""
            print(f"  SGEMM floor (NumPy float32 {m}x{n} @ {n}x{n}, {threads} threads): {floor:7.2f} s{ratio}",
                  flush=True)
        if "fastlmm" not in skip and not (threads != 1 and "fastlmm-all" in skip):
            inp, out = prefix + ".fastlmm_in.npz", prefix + f".fastlmm_out{threads}.npz"
            np.savez(inp, bed=np.array(prefix), y=np.load(prefix + ".y.npy"), kinship=kinship)
            subprocess.run([peer_python, str(REPO / "tests" / "stats" / "fastlmm_peer.py"), inp, out], check=True,
                           env=thread_env(threads), capture_output=True)
            peer = np.load(out)
            seconds = float(peer["seconds"])
            line = f"  fastlmm single_snp ({threads} threads): {seconds:8.2f} s (single_snp alone)"
            if ours:
                h2 = peer["null_h2"][0]
                # single_snp rescales the kinship to trace n: its ratio (1 - h2)/h2 is ours times n/trace.
                lbd_peer = (1 - h2) / h2 * np.trace(kinship) / n
                _, o = read_table(table, None, ["beta", "se"])
                dev = np.abs(o[:, 0] * sign * row_sd - peer["snp_weight"]) / peer["snp_weight_se"]
                line += (f"   fastlmm/ours {seconds / ours:6.1f}x   lambda ours/peer - 1 "
                         f"{r['lbd'] / lbd_peer - 1:.1e} (null tol {FASTLMM_NULL_TOL:g})   |d(beta*sd)|/(se*sd) max "
                         f"{dev.max():.1e} (our table has 4 decimals)")
            print(line, flush=True)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()
