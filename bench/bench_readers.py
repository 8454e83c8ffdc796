"""BedChunkReader.next_chunk against two peers on the same PLINK fileset (5,000 samples x 200,000 variants, read in
chunks of 10,000 variants as float32 dosages of every sample):

- a NumPy decode of the memory-mapped BED file through a 256 x 4 byte lookup table;
- the `bed-reader` package (PyPI), reading the same variants as float32 (its default layout for one chunk is
  variant-contiguous, like ours), with all its threads.

Ours runs with its defaults (row filter, fold to the minor allele, missing values imputed by the row mean) and again
with fill_missing=False. The peers only decode. Ratios are peer time / our time (above 1: we are faster).

The fileset is generated once under /tmp/tavrel_bench_readers (or $TAVREL_BENCH_DIR) and reused.
"""
import os
import sys
import time

import numpy as np

import tavrel
from benchdata import write_random_bed

N_SAMPLES, N_SNPS, CHUNK = 5000, 200_000, 10_000
REPEAT = 3


def make_fileset(prefix):
    if not all(os.path.exists(prefix + ext) for ext in (".bed", ".bim", ".fam")):
        write_random_bed(prefix, N_SAMPLES, N_SNPS, seed=42, freq=(0.01, 0.99), missing=0.01,
                         chromosomes=N_SNPS // 20000, chunk=CHUNK)
    return prefix


def time_best(fn):
    best = float("inf")
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        rows = fn()
        best = min(best, time.perf_counter() - t0)
        assert rows == N_SNPS, rows
    return best


def ours(prefix, **kw):
    def run():
        r = tavrel.BedChunkReader(prefix, **kw)
        rows = 0
        while (chunk := r.next_chunk(CHUNK)) is not None:
            rows += chunk[0].shape[0]
        return rows
    return run


def numpy_lut(prefix):
    lut = np.array([[0.0, np.nan, 1.0, 2.0][(b >> s) & 3] for b in range(256) for s in (0, 2, 4, 6)],
                   dtype=np.float32).reshape(256, 4)

    def run():
        bps = (N_SAMPLES + 3) // 4
        mm = np.memmap(prefix + ".bed", dtype=np.uint8, mode="r", offset=3).reshape(-1, bps)
        rows = 0
        for start in range(0, mm.shape[0], CHUNK):
            block = lut[mm[start:start + CHUNK]].reshape(-1, 4 * bps)[:, :N_SAMPLES]
            rows += block.shape[0]
        return rows
    return run


def bed_reader_peer(prefix):
    from bed_reader import open_bed

    def run():
        rows = 0
        with open_bed(prefix + ".bed") as bed:
            for start in range(0, bed.sid_count, CHUNK):
                block = bed.read(index=np.s_[:, start:start + CHUNK], dtype="float32")
                rows += block.shape[1]
        return rows
    return run


def main():
    d = os.environ.get("TAVREL_BENCH_DIR", "/tmp/tavrel_bench_readers")
    os.makedirs(d, exist_ok=True)
    prefix = make_fileset(os.path.join(d, "bench"))
    print(f"BedChunkReader.next_chunk({CHUNK}) over {N_SAMPLES} samples x {N_SNPS} variants "
          f"(best of {REPEAT}, {os.cpu_count()} logical CPUs)")
    t_ours = time_best(ours(prefix))
    t_raw = time_best(ours(prefix, fill_missing=False))
    t_np = time_best(numpy_lut(prefix))
    try:
        t_br = time_best(bed_reader_peer(prefix))
    except ImportError:
        t_br = None
        print("bed-reader is not installed (pip install bed-reader): its row is skipped", file=sys.stderr)
    print(f"{'reader':40s} {'seconds':>8s} {'GB/s out':>9s}")
    out_gb = N_SAMPLES * N_SNPS * 4 / 1e9
    for label, t in (("tavrel BedChunkReader (defaults)", t_ours), ("tavrel BedChunkReader fill_missing=False", t_raw),
                     ("NumPy lookup-table decode", t_np), ("bed-reader float32", t_br)):
        if t is not None:
            print(f"{label:40s} {t:8.3f} {out_gb / t:9.2f}")
    print(f"ratio NumPy / tavrel:      {t_np / t_ours:6.2f}")
    if t_br is not None:
        print(f"ratio bed-reader / tavrel: {t_br / t_ours:6.2f}")


if __name__ == "__main__":
    main()
