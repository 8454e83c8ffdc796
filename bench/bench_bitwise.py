"""Bit-vector counts on 10^7 words against NumPy, and their bandwidth against the machine's copy bandwidth.

popcount(words)         vs  np.bitwise_count(words).sum()
and_popcount(a, b)      vs  np.bitwise_and(a, b, out=buf); np.bitwise_count(buf).sum()   (buf reused)
bitand_assign(d, b)     vs  np.bitwise_and(d, b, out=d)

Both counts are bound by memory bandwidth; GB/s counts the bytes each operation must read (and write), and the
copy line is np.copyto of the same size (reads n*8 and writes n*8 bytes). Ratio = NumPy time / our time (higher is
better; targets: and_popcount >= 2, popcount >= 1).
"""
import time

import numpy as np

import tavrel

N = 10_000_000
REPEAT = 15


def best_time(fn):
    fn()
    best = float("inf")
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(1)
    a = rng.integers(0, 2**64, size=N, dtype=np.uint64, endpoint=False)
    b = rng.integers(0, 2**64, size=N, dtype=np.uint64, endpoint=False)
    buf = np.empty_like(a)
    dst = a.copy()
    nbytes = N * 8

    assert tavrel.popcount(a) == int(np.bitwise_count(a).sum())
    assert tavrel.and_popcount(a, b) == int(np.bitwise_count(a & b).sum())

    t_copy = best_time(lambda: np.copyto(buf, a))
    rows = [
        ("popcount", lambda: tavrel.popcount(a), lambda: np.bitwise_count(a).sum(), nbytes),
        ("and_popcount", lambda: tavrel.and_popcount(a, b),
         lambda: np.bitwise_count(np.bitwise_and(a, b, out=buf)).sum(), 2 * nbytes),
        ("bitand_assign", lambda: tavrel.bitand_assign(dst, b), lambda: np.bitwise_and(dst, b, out=dst),
         3 * nbytes),
    ]
    print(f"n = {N} words ({nbytes / 1e6:.0f} MB per vector), best of {REPEAT}")
    print(f"np.copyto: {t_copy * 1e3:8.2f} ms  {2 * nbytes / t_copy / 1e9:6.1f} GB/s (read + write)")
    print(f"{'operation':14s} {'tavrel ms':>10s} {'numpy ms':>10s} {'ratio':>7s} {'tavrel GB/s':>12s} "
          f"{'vs copy':>8s}")
    for label, ours, theirs, moved in rows:
        t_ours = best_time(ours)
        t_np = best_time(theirs)
        gbs = moved / t_ours / 1e9
        print(f"{label:14s} {t_ours * 1e3:10.2f} {t_np * 1e3:10.2f} {t_np / t_ours:7.2f} {gbs:12.1f} "
              f"{gbs / (2 * nbytes / t_copy / 1e9):8.2f}")


if __name__ == "__main__":
    main()
