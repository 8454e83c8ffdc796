"""Packed genotype kernels against the best plain NumPy route on the same data.

1. Row decoding (bed_packed_decode_rows_f32: imputed float32 dosages of every sample, rows in chunks) against NumPy:
   a per-byte float lookup table (np.take of 16-byte items into a reused buffer), the flip as a per-row affine map and the missing
   calls filled from the row frequency, all into reused buffers. Throughput in GB/s of packed input.
2. packed_malpha_f64 against NumPy: that decode, then X @ alpha in float32 (the cheaper BLAS product) widened to
   float64. NumPy's BLAS runs on one thread; ours decodes on `threads` pool workers and its block product runs
   with the BLAS thread count shown.

Usage: python3 bench/bench_packed.py [n_samples] [n_variants]   (defaults 10000 and 200000)
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's BLAS on one thread (read when NumPy loads)

import sys  # noqa: E402

import numpy as np  # noqa: E402

import tavrel  # noqa: E402
from benchdata import best_of  # noqa: E402

CHUNK = 2048  # rows per decode call, ours and NumPy's

# Raw code values per byte: [code 00, 01, 10, 11] -> [0, -9 (missing marker), 1, 2].
LUT = np.array([[[0.0, -9.0, 1.0, 2.0][(b >> (2 * j)) & 3] for j in range(4)] for b in range(256)], dtype=np.float32)
# The same table as one 16-byte item per byte value: np.take on a 1-D table is NumPy's fast gather (about 8x
# faster than np.take(LUT, rows, axis=0) or LUT[rows] into a reused buffer).
LUT16 = LUT.view(np.complex128).reshape(256)


class NumpyDecoder:
    """Imputed float32 decoding of whole rows with reused buffers."""

    def __init__(self, rows, n):
        self.n = n
        self.bytes = (n + 3) // 4
        self.buf = np.empty((rows, self.bytes, 4), dtype=np.float32)
        self.out = np.empty((rows, n), dtype=np.float32)
        self.mask = np.empty((rows, n), dtype=bool)

    def decode(self, packed_rows, flip, maf):
        r = packed_rows.shape[0]
        buf, out, mask = self.buf[:r], self.out[:r], self.mask[:r]
        np.take(LUT16, packed_rows, out=buf.view(np.complex128).reshape(r, self.bytes))
        x = buf.reshape(r, -1)[:, : self.n]
        np.less(x, 0, out=mask)
        # Flipped rows: 2 - x; unflipped: x (a per-row scale and offset).
        scale = np.where(flip, np.float32(-1), np.float32(1))[:, None]
        offset = np.where(flip, np.float32(2), np.float32(0))[:, None]
        np.multiply(x, scale, out=out)
        np.add(out, offset, out=out)
        np.copyto(out, np.broadcast_to((2 * maf)[:, None], out.shape), where=mask)
        return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    rng = np.random.default_rng(1)
    bpr = (n + 3) // 4
    packed = rng.integers(0, 256, size=(m, bpr), dtype=np.uint8)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.01, 0.5, m).astype(np.float32)
    alpha = rng.normal(size=n)
    samples = np.arange(n)
    gb = packed.nbytes / 1e9
    print(f"n_samples={n} variants={m} packed={gb:.2f} GB; default pool workers: "
          f"{os.environ.get('TAVREL_NUM_THREADS', os.cpu_count())}; machine shared with other jobs")

    # ---- decoding ----
    dec = NumpyDecoder(CHUNK, n)
    row_chunks = [np.arange(lo, min(lo + CHUNK, m)) for lo in range(0, m, CHUNK)]

    def ours_decode():
        for rows in row_chunks:
            tavrel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf)

    def numpy_decode():
        for rows in row_chunks:
            lo, hi = rows[0], rows[-1] + 1
            dec.decode(packed[lo:hi], flip[lo:hi], maf[lo:hi])

    # Same values first (one chunk).
    a = tavrel.bed_packed_decode_rows_f32(packed, n, row_chunks[0], flip, maf)
    b = dec.decode(packed[: len(row_chunks[0])], flip[: len(row_chunks[0])], maf[: len(row_chunks[0])])
    assert np.array_equal(a, b)
    t_ours = best_of(ours_decode, 2)
    t_np = best_of(numpy_decode, 1)
    print(f"{'decode rows (default pool)':38s} ours {t_ours:7.3f} s {gb / t_ours:6.2f} GB/s | "
          f"numpy {t_np:7.3f} s {gb / t_np:6.2f} GB/s | ratio {t_np / t_ours:5.1f}x")

    # ---- M-alpha ----
    alpha32 = alpha.astype(np.float32)

    def numpy_malpha():
        res = np.empty(m)
        for lo in range(0, m, CHUNK):
            hi = min(lo + CHUNK, m)
            res[lo:hi] = dec.decode(packed[lo:hi], flip[lo:hi], maf[lo:hi]) @ alpha32
        return res

    tavrel.rust_blas_set_num_threads(1)
    ref = numpy_malpha()
    got = tavrel.packed_malpha_f64(packed, n, flip, maf, samples, alpha, threads=1)
    scale = np.abs(ref).max()
    assert np.max(np.abs(got - ref)) <= 1e-4 * scale, np.max(np.abs(got - ref)) / scale
    t_np = best_of(numpy_malpha, 1)
    base = None
    for threads, blas_threads in ((1, 1), (2, 1), (4, 1), (8, 1), (2, 2), (4, 4), (8, 8)):
        tavrel.rust_blas_set_num_threads(blas_threads)
        t = best_of(lambda: tavrel.packed_malpha_f64(packed, n, flip, maf, samples, alpha, threads=threads), 2)
        base = base or t
        label = f"packed_malpha_f64 threads={threads} blas={blas_threads}"
        print(f"{label:38s} ours {t:7.3f} s {gb / t:6.2f} GB/s | "
              f"numpy {t_np:7.3f} s | ratio {t_np / t:5.1f}x | scaling {base / t:4.2f}x")
    subset = np.sort(rng.choice(n, size=n // 2, replace=False))
    t_sub = best_of(lambda: tavrel.packed_malpha_f64(packed, n, flip, maf, subset, alpha[: n // 2], threads=8), 1)
    print(f"{'packed_malpha_f64 half the samples, 8 thr':38s} ours {t_sub:7.3f} s")


if __name__ == "__main__":
    main()
