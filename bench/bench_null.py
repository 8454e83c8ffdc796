"""AI-REML with two dense kernels: tavrel.ai_reml_multi_f64 (exact traces) against a SciPy implementation of the
same steps (scipy.linalg.cho_factor / cho_solve, V^-1 by solving for the identity), with the same number of BLAS
threads, at n = 1,500 and 3,000; then `gemma -vc 2 -mk` on the same kernels, whose estimates are printed beside
ours (its own REML iteration may stop elsewhere).

    python3 bench/bench_null.py [--threads 4] [--sizes 1500,3000] [--repeat 2] [--dir /tmp/tavrel_bench_null]

Each timing runs in a fresh interpreter that calls only one library, with OPENBLAS_NUM_THREADS set before NumPy is
imported (every OpenBLAS copy reads it when it is loaded; NumPy/SciPy bring their own copy). The data (two GRMs of
random genotypes from different "chromosomes", an intercept and one covariate, a phenotype with both components)
are generated once per size under --dir; the GEMMA kinship text files too. The best of --repeat calls counts.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--sizes", default="1500,3000")
parser.add_argument("--repeat", type=int, default=2)
parser.add_argument("--dir", default="/tmp/tavrel_bench_null")
parser.add_argument("--no-gemma", action="store_true")
parser.add_argument("--child", help=argparse.SUPPRESS)  # "<ours|scipy>:<n>"
args = parser.parse_args()


def data_path(n):
    return os.path.join(args.dir, f"null_{n}.npz")


def make_data(n, seed=7):
    import numpy as np

    rng = np.random.default_rng(seed)

    def grm(m):
        f = rng.uniform(0.05, 0.5, m)
        z = (rng.binomial(2, f, size=(n, m)) - 2 * f) / np.sqrt(2 * f * (1 - f))
        return z @ z.T / m

    k1, k2 = grm(3000), grm(2000)
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    g = np.linalg.cholesky(0.6 * k1 + 0.3 * k2 + 1e-6 * np.eye(n)) @ rng.normal(size=n)
    y = x @ [1.0, 0.3] + g + rng.normal(size=n)
    np.savez(data_path(n), k=np.stack([k1, k2]), x=x, y=y)


def scipy_ai_reml(kernels, x, y, max_iter=100, tol=1e-6, min_var=1e-12):
    """The several-kernel AI-REML iteration step by step in NumPy/SciPy, exact traces."""
    import numpy as np
    from scipy import linalg

    q, n, p = kernels.shape[0], kernels.shape[1], x.shape[1]
    ks = [(k + k.T) * 0.5 for k in kernels]
    var = np.var(y, ddof=1)
    theta = np.full(q + 1, max(min_var, (var if np.isfinite(var) and var > 0 else 1.0) / (q + 1)))
    c_ml = 0.5 * n * (np.log(n) - 1 - 1.8378770664093453)
    c_reml = 0.5 * (n - p) * (np.log(n - p) - 1 - 1.8378770664093453)

    def evaluate(th):
        v = th[q] * np.eye(n)
        for t, k in zip(th[:q], ks):
            v += t * k
        try:
            f = linalg.cho_factor(v, lower=True, check_finite=False)
            vx = linalg.cho_solve(f, x, check_finite=False)
            c = x.T @ vx
            fc = linalg.cho_factor(c, lower=True, check_finite=False)
        except linalg.LinAlgError:
            return None
        beta = linalg.cho_solve(fc, x.T @ linalg.cho_solve(f, y, check_finite=False), check_finite=False)
        r = y - x @ beta
        vr = linalg.cho_solve(f, r, check_finite=False)
        quad = r @ vr
        if not (np.isfinite(quad) and quad > 0):
            return None
        ldv, ldc = 2 * np.log(np.diag(f[0])).sum(), 2 * np.log(np.diag(fc[0])).sum()
        ml = -0.5 * (ldv + n * np.log(quad)) + c_ml
        reml = -0.5 * (ldv + ldc + (n - p) * np.log(quad)) + c_reml
        return dict(f=f, fc=fc, vx=vx, r=r, vr=vr, ml=ml, reml=reml)

    ml = reml = float("nan")
    for it in range(1, max_iter + 1):
        e = evaluate(theta)
        if e is None or not (np.isfinite(e["ml"]) and np.isfinite(e["reml"])):
            return theta, ml, reml, it, False
        ml, reml = e["ml"], e["reml"]
        vx = e["vx"]
        cinv = linalg.cho_solve(e["fc"], np.eye(p), check_finite=False)
        py = e["vr"] - vx @ (cinv @ (x.T @ e["vr"]))
        vinv = linalg.cho_solve(e["f"], np.eye(n), check_finite=False)
        us, ws, score = [], [], np.empty(q + 1)
        for k in range(q + 1):
            kk = ks[k] if k < q else None
            u = kk @ py if k < q else py
            tau = np.sum(vinv * kk) if k < q else np.trace(vinv)
            m = vx.T @ (kk @ vx) if k < q else vx.T @ vx
            score[k] = -0.5 * (tau - np.sum(cinv * m.T) - py @ u)
            w = linalg.cho_solve(e["f"], u, check_finite=False)
            ws.append(w - vx @ (cinv @ (vx.T @ u)))
            us.append(u)
        ai = np.array([[0.5 * us[k] @ ws[l] for l in range(q + 1)] for k in range(q + 1)])
        ai = np.tril(ai) + np.tril(ai, -1).T + 1e-10 * np.eye(q + 1)
        try:
            delta = linalg.solve(ai, score)
        except linalg.LinAlgError:
            return theta, ml, reml, it, False
        if not np.all(np.isfinite(delta)):
            return theta, ml, reml, it, False
        step, accepted = 1.0, None
        for _ in range(24):
            trial = np.maximum(min_var, np.nan_to_num(theta + step * delta, nan=min_var))
            et = evaluate(trial)
            if et is not None and np.isfinite(et["reml"]) and et["reml"] >= reml - 1e-12:
                accepted = et
                break
            step *= 0.5
        if accepted is None:
            return theta, ml, reml, it, False
        change = np.nanmax(np.abs(trial - theta) / np.maximum(min_var, theta))
        theta, ml, reml = trial, accepted["ml"], accepted["reml"]
        if change < tol:
            return theta, ml, reml, it, True
    return theta, ml, reml, max_iter, False


def child(spec):
    os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import numpy as np

    peer, n = spec.split(":")
    d = np.load(data_path(int(n)))
    k, x, y = d["k"], d["x"], d["y"]
    if peer == "ours":
        import tavrel

        tavrel.rust_blas_set_num_threads(args.threads)
        run = lambda: tavrel.ai_reml_multi_f64(k, x, y, trace_probes=0)  # noqa: E731
    else:
        run = lambda: scipy_ai_reml(k, x, y)  # noqa: E731
    best = float("inf")
    for _ in range(args.repeat):
        t = time.perf_counter()
        theta, ml, reml, iters, conv = run()
        best = min(best, time.perf_counter() - t)
    print(json.dumps(dict(seconds=best, theta=[float(v) for v in theta], reml=float(reml), iters=int(iters),
                          converged=bool(conv))))


def run_child(spec):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(args.threads), OMP_NUM_THREADS=str(args.threads))
    out = subprocess.run([sys.executable, __file__, "--threads", str(args.threads), "--repeat", str(args.repeat),
                          "--dir", args.dir, "--child", spec], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def gemma_run(n, ours_theta):
    import numpy as np

    gemma = shutil.which("gemma")
    if gemma is None:
        print("  gemma not found: no GEMMA figures")
        return
    work = os.path.join(args.dir, f"gemma_{n}")
    os.makedirs(work, exist_ok=True)
    listing = os.path.join(work, "kinships.txt")
    if not os.path.exists(listing):
        d = np.load(data_path(n))
        for i, k in enumerate(d["k"]):
            np.savetxt(os.path.join(work, f"k{i}.txt"), k, fmt="%.17g", delimiter="\t")
        np.savetxt(os.path.join(work, "pheno.txt"), d["y"], fmt="%.17g")
        np.savetxt(os.path.join(work, "cov.txt"), d["x"], fmt="%.17g", delimiter="\t")
        with open(listing, "w") as f:
            f.write("".join(os.path.join(work, f"k{i}.txt") + "\n" for i in range(len(d["k"]))))
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(args.threads), OMP_NUM_THREADS=str(args.threads))
    t = time.perf_counter()
    subprocess.run([gemma, "-p", "pheno.txt", "-c", "cov.txt", "-mk", listing, "-vc", "2", "-o", "r"], cwd=work,
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - t
    log = open(os.path.join(work, "output", "r.log.txt")).read()
    sigma = re.search(r"## sigma2 estimates =\s*(.*)", log)
    minutes = re.search(r"## total computation time = ([0-9.eE+-]+) min", log)
    # GEMMA's log times with the process clock: CPU seconds summed over its BLAS threads, not wall time.
    inner = f"; its log's total computation time {float(minutes.group(1)) * 60:.2f} s (CPU)" if minutes else ""
    print(f"  gemma -vc 2 -mk: {seconds:.2f} s wall including reading the text kinships{inner}")
    print(f"    theta gemma {sigma.group(1).strip() if sigma else '(not reported)'}")
    print(f"    theta ours  {' '.join(f'{v:.6g}' for v in ours_theta)}")


def main():
    os.makedirs(args.dir, exist_ok=True)
    for n in (int(s) for s in args.sizes.split(",")):
        if not os.path.exists(data_path(n)):
            t = time.perf_counter()
            make_data(n)
            print(f"generated {data_path(n)} in {time.perf_counter() - t:.1f} s")
        ours, peer = run_child(f"ours:{n}"), run_child(f"scipy:{n}")
        import numpy as np

        same = np.allclose(ours["theta"], peer["theta"], rtol=1e-4, atol=0)
        print(f"n={n}, q=2, exact traces, threads={args.threads}:")
        print(f"  tavrel ai_reml_multi_f64: {ours['seconds']:.3f} s ({ours['iters']} iterations, "
              f"converged={ours['converged']}, reml={ours['reml']:.6f})")
        print(f"  scipy same steps:         {peer['seconds']:.3f} s ({peer['iters']} iterations, "
              f"converged={peer['converged']}, reml={peer['reml']:.6f})")
        print(f"  ratio scipy / tavrel: {peer['seconds'] / ours['seconds']:.2f}x; same theta (rtol 1e-4): {same}")
        if not args.no_gemma:
            gemma_run(n, ours["theta"])


if __name__ == "__main__":
    if args.child:
        child(args.child)
    else:
        main()
