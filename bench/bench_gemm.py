"""The portable float32 product (gemm_f32) against OpenBLAS SGEMM through NumPy, both on one thread.

The shape is the block rotation of the mixed-model scans: C (M x n) = A (M x n) . B^T with B n x n row-major
(trans_b), M = 128. No Python entry calls gemm_f32 on its own, so ours is timed by the small C++ binary
bench/cpp/gemm_bench.cpp (configure with -DTAVREL_BUILD_BENCH=ON, then `ninja -C build/dev tavrel_gemm_bench`);
NumPy's is np.dot(A, B.T) into a reused output. Best of `reps` runs each; GFLOP/s = 2 M n^2 / time.

Usage: python3 bench/bench_gemm.py [binary] [reps]   (defaults build/dev/tavrel_gemm_bench and 10)
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"  # read when NumPy loads its BLAS
os.environ["OMP_NUM_THREADS"] = "1"

import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

M = 128
SIZES = (2000, 5000)


def numpy_gflops(m, n, reps):
    rng = np.random.default_rng(1)
    a = rng.standard_normal((m, n), dtype=np.float32)
    b = rng.standard_normal((n, n), dtype=np.float32)
    out = np.empty((m, n), dtype=np.float32)
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        np.dot(a, b.T, out=out)
        best = min(best, time.perf_counter() - t0)
    return 2.0 * m * n * n / best * 1e-9


def ours_gflops(binary, m, n, reps):
    out = subprocess.run([binary, str(m), str(n), str(n), "0", "1", str(reps)], check=True, capture_output=True,
                         text=True)
    wall, cpu = (float(x) for x in out.stdout.split())
    return wall, cpu, out.stderr.strip().split()[0]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "dev", "tavrel_gemm_bench")
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: configure with -DTAVREL_BUILD_BENCH=ON and build tavrel_gemm_bench")
    print(f"M x n x n, trans_b, one thread; numpy {np.__version__}")
    print(f"{'shape':>16} {'ours GFLOP/s':>13} {'OpenBLAS':>9} {'ratio':>6}  (ours by thread CPU time, level)")
    for n in SIZES:
        ours, ours_cpu, level = ours_gflops(binary, M, n, reps)
        peer = numpy_gflops(M, n, reps)
        print(f"{f'{M}x{n}x{n}':>16} {ours:13.1f} {peer:9.1f} {ours / peer:6.2f}  ({ours_cpu:.1f}, {level})")


if __name__ == "__main__":
    main()
