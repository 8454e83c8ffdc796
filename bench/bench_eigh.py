"""Symmetric eigendecomposition: tavrel.rust_eigh_from_array_f64 against numpy.linalg.eigh and
scipy.linalg.eigh(driver="evd") with the same number of BLAS threads, and the extra peak memory of the in-place
entry with jobz="N".

    python3 bench/bench_eigh.py [--threads 4] [--sizes 1000,2000,4000] [--repeat 3] [--rounds 2]

Each measurement runs in a fresh interpreter that calls only one library, so that the idle threads of another
OpenBLAS copy (NumPy and SciPy bring their own) do not compete with the one being timed. Every OpenBLAS copy reads
OPENBLAS_NUM_THREADS when it is loaded, so the variable is set for the child before it imports NumPy; the module's
own count is also set through rust_blas_set_num_threads. A child reports the best of --repeat calls on the same
matrix; the peers take turns for --rounds rounds and the best time of each is printed.
"""
import argparse
import os
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--sizes", default="1000,2000,4000")
parser.add_argument("--repeat", type=int, default=3)
parser.add_argument("--rounds", type=int, default=2)
parser.add_argument("--memory-n", type=int, default=3000)
parser.add_argument("--child", help=argparse.SUPPRESS)  # "time:<peer>:<n>" or "memory:<inplace|copy>"
args = parser.parse_args()

PEERS = ("ours", "numpy", "scipy")


def filled_symmetric(np, n, seed=0):
    """A symmetric matrix built block by block, so that no temporary larger than a block of rows exists."""
    a = np.empty((n, n))
    rng = np.random.default_rng(seed)
    for lo in range(0, n, 256):
        a[lo:lo + 256] = rng.standard_normal((min(256, n - lo), n))
    for lo in range(0, n, 256):
        a[:lo + 256, lo:lo + 256] = a[lo:lo + 256, :lo + 256].T.copy()
    return a


def status_bytes(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(spec):
    os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import time

    import numpy as np
    kind, *rest = spec.split(":")
    if kind == "memory":
        import tavrel
        tavrel.rust_blas_set_num_threads(args.threads)
        warm = filled_symmetric(np, 64, 1)
        tavrel.rust_eigh_from_array_f64_inplace(warm.copy(), jobz="N")
        tavrel.rust_eigh_from_array_f64(warm, jobz="N")
        a = filled_symmetric(np, args.memory_n)
        with open("/proc/self/clear_refs", "w") as f:  # VmHWM restarts from the current size (Linux >= 4.0)
            f.write("5")
        before = status_bytes("VmRSS")
        if rest[0] == "inplace":
            tavrel.rust_eigh_from_array_f64_inplace(a, jobz="N")
        else:
            tavrel.rust_eigh_from_array_f64(a, jobz="N")
        print(status_bytes("VmHWM") - before)
        return
    peer, n = rest[0], int(rest[1])
    if peer == "ours":
        import tavrel
        tavrel.rust_blas_set_num_threads(args.threads)
        run = lambda m: tavrel.rust_eigh_from_array_f64(m, threads=args.threads)[0]  # noqa: E731
    elif peer == "numpy":
        run = lambda m: np.linalg.eigh(m)[0]  # noqa: E731
    else:
        import scipy.linalg
        run = lambda m: scipy.linalg.eigh(m, driver="evd")[0]  # noqa: E731
    run(filled_symmetric(np, 200, 2))
    a = filled_symmetric(np, n, n)
    best, w = 1e300, None
    for _ in range(args.repeat):
        t = time.perf_counter()
        w = run(a)
        best = min(best, time.perf_counter() - t)
    np.save(sys.stdout.buffer, np.concatenate([[best], w]))


def run_child(spec):
    out = subprocess.run([sys.executable, __file__, "--threads", str(args.threads), "--repeat", str(args.repeat),
                          "--memory-n", str(args.memory_n), "--child", spec], capture_output=True, check=True)
    return out.stdout


def main():
    import io

    import numpy as np
    import scipy

    import tavrel
    print(f"threads={args.threads} tavrel back end={tavrel.rust_sgemm_backend()} numpy={np.__version__} "
          f"scipy={scipy.__version__}; best of {args.repeat} calls x {args.rounds} rounds, one process per run "
          f"(shared machine)")
    print(f"{'n':>6} {'ours s':>9} {'numpy s':>9} {'ratio':>6} {'scipy evd s':>12} {'ratio':>6} {'max|dw|':>9}")
    for n in [int(s) for s in args.sizes.split(",")]:
        best = dict.fromkeys(PEERS, 1e300)
        values = {}
        for r in range(args.rounds):
            order = PEERS if r % 2 == 0 else PEERS[::-1]
            for peer in order:
                res = np.load(io.BytesIO(run_child(f"time:{peer}:{n}")))
                best[peer] = min(best[peer], res[0])
                values[peer] = res[1:]
        dw = max(np.abs(values["ours"] - values[p]).max() for p in ("numpy", "scipy"))
        print(f"{n:>6} {best['ours']:>9.3f} {best['numpy']:>9.3f} {best['ours'] / best['numpy']:>6.3f} "
              f"{best['scipy']:>12.3f} {best['ours'] / best['scipy']:>6.3f} {dw:>9.2e}")

    n = args.memory_n
    matrix = n * n * 8
    for mode, entry in (("inplace", "rust_eigh_from_array_f64_inplace"), ("copy", "rust_eigh_from_array_f64")):
        extra = int(run_child(f"memory:{mode}").decode().strip())
        print(f"peak memory added by {entry}(jobz='N') at n={n}: {extra / 2**20:.1f} MiB = "
              f"{extra / matrix:.3f} x the n*n matrix ({matrix / 2**20:.1f} MiB)")


if __name__ == "__main__":
    if args.child:
        child(args.child)
    else:
        main()
