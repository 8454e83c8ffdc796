"""Per-call cost of the calling frame against CPython's own built-in functions of the same shape.

Each pair makes the same kind of call (no arguments; one positional argument; positional plus keyword arguments;
a NumPy array argument) 10^6 times; the ratio is ours / the built-in's (lower is better, target <= 2).
"""
import math
import sys
import timeit

import numpy as np

import tavrel

N = 1_000_000


def per_call_ns(stmt, globs):
    best = min(timeit.repeat(stmt, globals=globs, number=N, repeat=5))
    return best / N * 1e9


def main():
    words = np.arange(16, dtype=np.uint64)
    data = b"\x01\x02\x03\x04"
    g = dict(tavrel=tavrel, math=math, words=words, data=data, x=[1, 2, 3], sys=sys)
    # Pairs of calls of the same shape. rust_blas_set_num_threads is left out: it writes ten environment
    # variables per call, which is its work, not the frame's.
    pairs = [
        ("no arguments", "tavrel.rust_blas_get_num_threads()", "sys.getrecursionlimit()"),
        ("one array, positional", "tavrel.popcount(words)", "len(words)"),
        ("two arrays, positional", "tavrel.and_popcount(words, words)", "math.copysign(1.0, 2.0)"),
        ("two arrays, one by keyword", "tavrel.and_popcount(words, rhs=words)",
         "int.from_bytes(data, byteorder='little')"),
        ("class: 4 arguments, one by keyword", "tavrel.SiteInfo('1', 5, 'A', alt_allele='G')",
         "int.from_bytes(data, 'little', signed=False)"),
    ]
    print(f"{'call':34s} {'tavrel ns':>10s} {'builtin ns':>11s} {'ratio':>6s}")
    for label, ours, theirs in pairs:
        a = per_call_ns(ours, g)
        b = per_call_ns(theirs, g)
        print(f"{label:34s} {a:10.1f} {b:11.1f} {a / b:6.2f}   ({ours}  vs  {theirs})")


if __name__ == "__main__":
    main()
