"""Feature scoring against scikit-learn: the tree ensemble and the correlation score.

    python3 bench/bench_feature_scores.py [--features 10000] [--samples 2000] [--trees 200] [--depth 5]
                                          [--corr-features 20000] [--corr-samples 1000] [--threads 1,8]
                                          [--repeat 3] [--corr-only]

Ensemble: rivuredo_ml_feature_scores (method "auto", bootstrap, √p candidate features per node) on a (--features,
--samples) int8 0/1 matrix against sklearn.ensemble.RandomForestRegressor(n_estimators=--trees, max_depth=--depth,
max_features="sqrt", n_jobs=k) fit plus feature_importances_ on the transposed float32 matrix (prepared outside the
timing), at k threads for both: ours runs in a fresh interpreter with TAVREL_NUM_THREADS=k (the default pool).

Correlation: method "corr" on a (--corr-features, --corr-samples) int8 0/1 matrix against
sklearn.feature_selection.r_regression on its transposed float64 copy (prepared outside the timing), at one thread
for both: the peer inside threadpoolctl's threadpool_limits(1) (its products go through BLAS), ours at the first
--threads value (the score itself runs on the calling thread); the absolute values must agree to 1e-9.
--corr-only skips the ensemble.

Times are the best of --repeat runs (the ensemble: of max(1, --repeat - 1)); ratio = scikit-learn time / our time
(higher is better; targets: ensemble >= 8 at equal threads, corr >= 3).
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

from benchdata import best_of, best_time_and_result

HERE = os.path.dirname(os.path.abspath(__file__))


def ensemble_data(p, n):
    rng = np.random.default_rng(11)
    x = (rng.random((p, n), dtype=np.float32) < 0.3).astype(np.int8)
    y = rng.normal(size=n) + 0.8 * x[7] - 0.6 * x[p // 2]
    return x, y


def corr_data(p, n):
    rng = np.random.default_rng(12)
    x = (rng.random((p, n), dtype=np.float32) < 0.3).astype(np.int8)
    y = rng.normal(size=n) + 0.5 * x[3]
    return x, y


def child(args):
    """Ours, in this interpreter (the pool size was set by the parent): prints the times as JSON."""
    import tavrel

    out = {}
    if not args.corr_only:
        x, y = ensemble_data(args.features, args.samples)
        reps = max(1, args.repeat - 1)
        t_ens, s = best_time_and_result(
            lambda: tavrel.rivuredo_ml_feature_scores(x, y, n_estimators=args.trees, max_depth=args.depth), reps)
        out.update({"ensemble": t_ens, "top": [int(i) for i in np.argsort(s)[::-1][:5]], "sum": sum(s)})
    if args.with_corr:
        xc, yc = corr_data(args.corr_features, args.corr_samples)
        t_corr, r = best_time_and_result(lambda: tavrel.rivuredo_ml_feature_scores(xc, yc, method="corr"),
                                         args.repeat)
        out["corr"] = t_corr
        np.save(args.corr_out, np.array(r))
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--features", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--depth", type=int, default=5)
    ap.add_argument("--corr-features", type=int, default=20000)
    ap.add_argument("--corr-samples", type=int, default=1000)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--with-corr", action="store_true")
    ap.add_argument("--corr-only", action="store_true")
    ap.add_argument("--corr-out", default="")
    args = ap.parse_args()
    if args.child:
        child(args)
        return

    from sklearn.ensemble import RandomForestRegressor
    from sklearn.feature_selection import r_regression
    from threadpoolctl import threadpool_limits

    threads = [int(t) for t in args.threads.split(",")]
    if not args.corr_only:
        x, y = ensemble_data(args.features, args.samples)
        xt = np.ascontiguousarray(x.T, dtype=np.float32)
        print(f"ensemble: {args.features} features x {args.samples} samples, {args.trees} trees, depth {args.depth}, "
              f"max_features sqrt; corr: {args.corr_features} x {args.corr_samples}")
        print(f"{'threads':>7s} {'ours s':>8s} {'sklearn s':>10s} {'ratio':>7s}   top features (ours | sklearn)")
    corr_out = os.path.join("/tmp", f"bench_feature_scores_{os.getpid()}.npy")
    for i, k in enumerate(threads):
        env = dict(os.environ, TAVREL_NUM_THREADS=str(k))
        cmd = [sys.executable, os.path.abspath(__file__), "--child", "--features", str(args.features),
               "--samples", str(args.samples), "--trees", str(args.trees), "--depth", str(args.depth),
               "--corr-features", str(args.corr_features), "--corr-samples", str(args.corr_samples),
               "--repeat", str(args.repeat), "--corr-out", corr_out]
        if i == 0:
            cmd.append("--with-corr")
        if args.corr_only:
            cmd.append("--corr-only")
        out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)
        if i == 0:
            t_corr = out["corr"]
        if args.corr_only:
            break
        rf = RandomForestRegressor(n_estimators=args.trees, max_depth=args.depth, max_features="sqrt", n_jobs=k,
                                   random_state=0)
        t_rf, imp = best_time_and_result(lambda: rf.fit(xt, y).feature_importances_, 1)
        top_rf = [int(j) for j in np.argsort(imp)[::-1][:5]]
        print(f"{k:7d} {out['ensemble']:8.3f} {t_rf:10.3f} {t_rf / out['ensemble']:7.1f}   "
              f"{out['top'][:3]} | {top_rf[:3]}")
    xc, yc = corr_data(args.corr_features, args.corr_samples)
    xf = np.ascontiguousarray(xc.T, dtype=np.float64)
    with threadpool_limits(1):
        t_sk, r = best_time_and_result(lambda: r_regression(xf, yc), args.repeat)
    ours = np.load(corr_out)
    os.unlink(corr_out)
    np.testing.assert_allclose(ours, np.abs(np.nan_to_num(r)), rtol=1e-9, atol=1e-12)
    print(f"corr {args.corr_features} x {args.corr_samples} ({threads[0]} thread(s) for ours; r_regression at 1 "
          f"thread): ours {t_corr:.4f} s, sklearn {t_sk:.4f} s, ratio {t_sk / t_corr:.1f}")


if __name__ == "__main__":
    main()
