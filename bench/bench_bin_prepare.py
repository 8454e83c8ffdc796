"""Bin preparation from a PLINK fileset against plink2's `--maf --make-bed` and a NumPy pipeline.

    python3 bench/bench_bin_prepare.py [--samples 2000] [--variants 100000] [--maf 0.01] [--threads 1,8]
                                       [--repeat 3] [--dir /tmp/tavrel_bench_bin_prepare]

rivuredo_prepare_input_bin(prefix, out, maf=--maf) (default `bin` encoding and het) at each thread count against
plink2 --bfile prefix --maf --make-bed --threads t (decode, filter, write) with equal threads, and against NumPy:
np.fromfile of the .bed, a byte table decode to dosages, the missing rate, frequency, folding, maf and het tests,
the majority rule and np.packbits(bitorder="little") of the kept rows, written to a file. NumPy's kept rows must
equal ours. Times are the best of --repeat runs; ratios are peer time / our time (targets: >= 2 against plink2 at
equal threads, >= 10 against NumPy). With the default het=0.05 few random sites are kept (most have more
heterozygotes), so the time is mostly reading, counting and filtering; plink2 writes every site that passes --maf.
"""
import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

from benchdata import best_of, write_random_bed


def numpy_prepare(prefix, n, out, maf, het=0.05):
    raw = np.fromfile(prefix + ".bed", np.uint8)[3:]
    width = (n + 3) // 4
    table = np.array([0, -9, 1, 2], np.float32)
    # (byte, k) -> dosage of the k-th sample pair, then rows of n dosages
    byte_table = table[(np.arange(256)[:, None] >> (2 * np.arange(4))[None, :]) & 3]
    dos = byte_table[raw.reshape(-1, width)].reshape(-1, 4 * width)[:, :n]
    present = dos >= 0
    nm = present.sum(axis=1)
    s = np.where(present, dos, 0).sum(axis=1, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = s / (2.0 * nm)
    fold = p > 0.5
    v = np.where(fold[:, None] & present, np.float32(2) - dos, dos)
    q = np.minimum(p, 1 - p)
    keep = (nm > 0) & ~(float(np.float32(maf)) > q)
    hom0 = present & (v == 0)
    hetz = present & (v == 1)
    hom2 = present & (v == 2)
    keep &= ~(hetz.sum(axis=1).astype(np.float32) / np.maximum(nm, 1).astype(np.float32) > np.float32(het))
    major = (hom2.sum(axis=1) > hom0.sum(axis=1))[:, None]
    bits = (hom2 | (major & (hetz | ~present)))[keep]
    packed = np.packbits(bits, axis=1, bitorder="little")
    with open(out, "wb") as f:
        f.write(b"TQBIN001" + np.array([packed.shape[0], n, 0], "<u8").tobytes())
        f.write(packed.tobytes())
    return int(keep.sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100000)
    ap.add_argument("--maf", type=float, default=0.01)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default="/tmp/tavrel_bench_bin_prepare")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    prefix = os.path.join(a.dir, f"g{a.samples}x{a.variants}")
    if not os.path.exists(prefix + ".bed"):
        write_random_bed(prefix, a.samples, a.variants, freq=(0.0, 0.5), missing=(0.0, 0.05))
    import tavrel

    out = os.path.join(a.dir, "ours.bin")
    t_np = best_of(lambda: numpy_prepare(prefix, a.samples, os.path.join(a.dir, "numpy.bin"), a.maf), a.repeat)
    kept_np = numpy_prepare(prefix, a.samples, os.path.join(a.dir, "numpy.bin"), a.maf)
    plink2 = shutil.which("plink2")
    print(f"{a.samples} samples x {a.variants} variants, maf={a.maf}")
    print(f"numpy: {t_np:.3f} s, kept {kept_np}")
    for t in [int(x) for x in a.threads.split(",")]:
        res = {}
        t_ours = best_of(lambda: res.update(r=tavrel.rivuredo_prepare_input_bin(prefix, out, maf=a.maf, threads=t)),
                         a.repeat)
        same = open(out, "rb").read() == open(os.path.join(a.dir, "numpy.bin"), "rb").read()
        line = f"threads={t}: ours {t_ours:.3f} s (kept {res['r'][1]}, equals numpy: {same}); " \
               f"numpy/ours {t_np / t_ours:.1f}x"
        if plink2:
            cmd = [plink2, "--bfile", prefix, "--maf", str(a.maf), "--make-bed", "--threads", str(t),
                   "--out", os.path.join(a.dir, "plink2")]
            t_pl = best_of(lambda: subprocess.run(cmd, check=True, capture_output=True), a.repeat)
            line += f"; plink2 {t_pl:.3f} s, plink2/ours {t_pl / t_ours:.1f}x"
        print(line)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
