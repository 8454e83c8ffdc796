"""LD benchmark: our prune routes and LD-block r² against plink2 / plink1.9 and a NumPy floor, on one fileset.

Data: n samples x m variants over 22 chromosomes, missing-free, in LD blocks of 3 to 12 variants (each row a copy
of its block's founder with about 4 % of its bytes redrawn), generated once under /tmp.

Printed, each time the best of --rounds rounds (contenders interleaved; the machine may be shared):
- streaming route: bed_prune_to_plink_rust (window 50 variants, step 5, r² 0.2), threads=1, against
  `plink2 --indep-pairwise 50 5 0.2 --threads 1` plus `plink2 --extract <prune.in> --make-bed --threads 1`;
- in-memory route: the same call on a copy of the fileset whose BIM ends in a blank line, threads=T, against the two
  plink2 steps at --threads T;
- packed prune: bed_packed_ld_prune_maf_priority on the packed matrix already in memory, threads=T, against
  `plink2 --indep-pairwise 50 5 0.2 --threads T` alone;
- LD block: bed_ldblock_r2_rust over the first --block variants of chromosome 1 (threads=T) against
  `plink1.9 --r2 square` (text) and `--r2 square bin4` (binary) at --threads T, and the floor: NumPy float32
  Z @ Z.T of the centred (block x n) matrix at T BLAS threads.
The kept counts of ours and plink2 are printed too.

Usage: python3 bench/bench_ld.py [--samples 5000] [--variants 500000] [--block 2000] [--threads 8] [--rounds 2]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

DATA_DIR = os.path.join(tempfile.gettempdir(), "tavrel_bench_ld")
# Packed bytes whose four codes are all called (00, 10, 11).
VALID_BYTES = np.array([b for b in range(256) if all(((b >> s) & 3) != 1 for s in (0, 2, 4, 6))], np.uint8)


def pack(codes):
    n = codes.shape[1]
    pad = np.zeros((codes.shape[0], 4 * ((n + 3) // 4)), np.uint8)
    pad[:, :n] = codes
    return (pad[:, 0::4] | (pad[:, 1::4] << 2) | (pad[:, 2::4] << 4) | (pad[:, 3::4] << 6)).astype(np.uint8)


def make_fileset(n, m, seed=11):
    prefix = os.path.join(DATA_DIR, f"ld_{n}x{m}")
    if os.path.exists(prefix + ".fam"):
        return prefix
    os.makedirs(DATA_DIR, exist_ok=True)
    rng = np.random.default_rng(seed)
    b = (n + 3) // 4
    code_of = np.array([0, 2, 3], np.uint8)
    per_chrom = np.full(22, m // 22)
    per_chrom[: m - per_chrom.sum()] += 1
    with open(prefix + ".bed", "wb") as bed, open(prefix + ".bim", "w") as bim:
        bed.write(bytes([0x6C, 0x1B, 0x01]))
        for c, count in enumerate(per_chrom, start=1):
            pos = np.cumsum(rng.integers(1, 2000, count))
            done = 0
            while done < count:
                take = min(20000, count - done)
                sizes = []
                while sum(sizes) < take:
                    sizes.append(int(rng.integers(3, 13)))
                freq = rng.uniform(0.05, 0.5, len(sizes))
                founders = pack(code_of[rng.binomial(2, freq[:, None], (len(sizes), n))])
                rows = np.repeat(founders, sizes, axis=0)[:take].copy()
                redraw = rng.random(rows.shape) < 0.04
                rows[redraw] = VALID_BYTES[rng.integers(0, len(VALID_BYTES), int(redraw.sum()))]
                last = n % 4
                if last:
                    rows[:, b - 1] &= (1 << (2 * last)) - 1
                bed.write(rows.tobytes())
                bim.write("".join(f"{c}\tc{c}_{done + i}\t0\t{pos[done + i]}\tA\tG\n" for i in range(take)))
                done += take
    with open(prefix + ".fam", "w") as fam:
        fam.write("".join(f"f{k} s{k} 0 0 1 -9\n" for k in range(n)))
    return prefix


def blank_line_copy(prefix):
    other = prefix + "_blank"
    if not os.path.exists(other + ".fam"):
        for ext in ("bed", "fam"):
            os.link(f"{prefix}.{ext}", f"{other}.{ext}")
        shutil.copyfile(prefix + ".bim", other + ".bim")
        with open(other + ".bim", "a") as f:
            f.write("\n")
    return other


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def plink2_prune(prefix, out, threads, make_bed):
    run(["plink2", "--bfile", prefix, "--indep-pairwise", "50", "5", "0.2", "--threads", str(threads),
         "--out", out])
    if make_bed:
        run(["plink2", "--bfile", prefix, "--extract", out + ".prune.in", "--make-bed", "--threads", str(threads),
             "--out", out + "_pruned"])
    with open(out + ".prune.in") as f:
        return sum(1 for _ in f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--variants", type=int, default=500000)
    ap.add_argument("--block", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    import tavrel

    T = args.threads
    t0 = time.perf_counter()
    prefix = make_fileset(args.samples, args.variants)
    blank = blank_line_copy(prefix)
    print(f"data: {args.samples} samples x {args.variants} variants, 22 chromosomes ({time.perf_counter() - t0:.1f} s"
          f" to make or find), threads={T}, rounds={args.rounds}")
    work = tempfile.mkdtemp(prefix="tavrel_bench_ld_")
    have_plink2 = shutil.which("plink2") is not None
    have_plink19 = shutil.which("plink1.9") is not None

    n, b = args.samples, (args.samples + 3) // 4
    raw = np.fromfile(prefix + ".bed", np.uint8, offset=3)
    packed = raw.reshape(-1, b)
    chroms = np.loadtxt(prefix + ".bim", dtype=str, usecols=(0,))
    chrom_codes = chroms.astype(np.int32)
    positions = np.loadtxt(prefix + ".bim", dtype=np.int64, usecols=(3,))

    best = {}

    def note(key, seconds, value=None):
        if key not in best or seconds < best[key][0]:
            best[key] = (seconds, value)

    kw = dict(window_variants=50, step_variants=5, r2_threshold=0.2)
    for _ in range(args.rounds):
        note("stream", *timed(lambda: tavrel.bed_prune_to_plink_rust(prefix, os.path.join(work, "s"), threads=1,
                                                                      **kw)[0]))
        note("memory", *timed(lambda: tavrel.bed_prune_to_plink_rust(blank, os.path.join(work, "m"), threads=T,
                                                                      **kw)[0]))
        note("packed", *timed(lambda: int(tavrel.bed_packed_ld_prune_maf_priority(
            packed, n, chrom_codes, positions, threads=T, **kw).sum())))
        if have_plink2:
            note("plink2_1", *timed(lambda: plink2_prune(prefix, os.path.join(work, "p1"), 1, True)))
            note("plink2_T", *timed(lambda: plink2_prune(prefix, os.path.join(work, "pT"), T, True)))
            note("plink2_prune_T", *timed(lambda: plink2_prune(prefix, os.path.join(work, "pp"), T, False)))

    def line(label, ours, peer):
        o = best[ours]
        if peer in best:
            p = best[peer]
            print(f"{label:34s} ours {o[0]:8.2f} s (kept {o[1]})   plink2 {p[0]:8.2f} s (kept {p[1]})   "
                  f"plink2/ours {p[0] / o[0]:5.2f}x")
        else:
            print(f"{label:34s} ours {o[0]:8.2f} s (kept {o[1]})   plink2 missing")

    line("streaming route (threads 1)", "stream", "plink2_1")
    line(f"in-memory route (threads {T})", "memory", "plink2_T")
    line(f"packed prune (threads {T})", "packed", "plink2_prune_T")
    del packed, raw

    # LD block over the first `block` variants of chromosome 1.
    first = np.flatnonzero(chrom_codes == 1)[: args.block]
    end_bp = int(positions[first[-1]])
    blk = {}
    for _ in range(args.rounds):
        s, r2 = timed(lambda: tavrel.bed_ldblock_r2_rust(prefix, ["1"], [0], [end_bp], threads=T)[0])
        blk["ours"] = min(blk.get("ours", s), s)
        if have_plink19:
            for mode in ("square", "square bin4"):
                out = os.path.join(work, "r2")
                cmd = ["plink1.9", "--bfile", prefix, "--chr", "1", "--from-bp", "0", "--to-bp", str(end_bp),
                       "--r2"] + mode.split() + ["--threads", str(T), "--out", out]
                s, _ = timed(lambda: run(cmd))
                blk[mode] = min(blk.get(mode, s), s)
    rows = np.fromfile(prefix + ".bed", np.uint8, offset=3, count=len(first) * b).reshape(-1, b)
    codes = np.stack([(rows >> s) & 3 for s in (0, 2, 4, 6)], axis=-1).reshape(len(first), -1)[:, :n]
    d = np.array([0, 0, 1, 2], np.float32)[codes]
    z = d - d.mean(axis=1, keepdims=True)
    os.environ["OPENBLAS_NUM_THREADS"] = str(T)
    tavrel.rust_blas_set_num_threads(T)
    floor = min(timed(lambda: z @ z.T)[0] for _ in range(max(args.rounds, 3)))
    print(f"LD block {len(first)} variants x {n} samples: ours {blk['ours']:.3f} s, NumPy floor {floor:.3f} s, "
          f"ours/floor {blk['ours'] / floor:.2f}x")
    for mode in ("square", "square bin4"):
        if mode in blk:
            print(f"  plink1.9 --r2 {mode:12s} {blk[mode]:8.3f} s   plink1.9/ours {blk[mode] / blk['ours']:6.2f}x")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
