"""Model stacking: one exact evaluation, a whole exact fit and two epochs of minibatch Adam, against NumPy/SciPy.

    python3 bench/bench_stacking.py [--sizes 2000,5000] [--traits 5] [--fit-size 2000] [--adam-size 100000]
                                    [--repeat 2]

Peers run on one BLAS thread (OPENBLAS_NUM_THREADS=1 is set before NumPy is imported); tavrel's stacking runs on
the calling thread. Prints, per operation, our time, the peer's time and the ratio (peer / ours).
- exact evaluation: top_fit_model with tol=1e300 stops after its first evaluation (loss, gradient and Hessian at
  the start weights); the peer is a NumPy evaluation of the same three, vectorised over blocks of anchors;
- whole fit: mode="newton", normalize_weights=False against scipy.optimize.minimize(method="L-BFGS-B") on the NumPy
  loss and gradient of the same prepared data, from the same start; both losses are printed;
- Adam: 2 epochs at the given size with batch_size 1024 against NumPy doing the same batch objective and update.
"""
import argparse
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
from scipy.special import logsumexp  # noqa: E402

import tavrel  # noqa: E402
from benchdata import best_of  # noqa: E402


def make_data(n, k, seed):
    rng = np.random.default_rng(seed)
    yt = rng.normal(size=(n, k)) * np.arange(1, k + 1)
    yp = yt + 0.7 * rng.normal(size=(n, k))
    return [f"s{i}" for i in range(n)], [f"t{j}" for j in range(k)], yt, yp


def prepared(yt, yp, model):
    mean = np.asarray(model["standardizer"]["mean"])
    std = np.asarray(model["standardizer"]["std"])
    icpt = np.array([c["intercept"] for c in model["calibrations"]])
    slope = np.array([c["slope"] for c in model["calibrations"]])
    return (yp * slope + icpt - mean) / std, (yt - mean) / std


def numpy_exact(w, p, t, l2, hessian=True, block=128):
    n, k = p.shape
    loss, grad, hess = 0.0, np.zeros(k), np.zeros((k, k))
    for a0 in range(0, n, block):
        pa = p[a0:a0 + block]
        d = np.abs(pa[:, None, :] - t[None, :, :])
        s = -(d @ w)
        lse = logsumexp(s, axis=1)
        idx = np.arange(pa.shape[0])
        loss += np.sum(lse - s[idx, a0 + idx])
        prob = np.exp(s - lse[:, None])
        e = np.einsum("aj,ajt->at", prob, d)
        grad += d[idx, a0 + idx].sum(axis=0) - e.sum(axis=0)
        if hessian:
            pd = (prob[:, :, None] * d).reshape(-1, k)
            hess += pd.T @ d.reshape(-1, k) - e.T @ e
    if l2 > 0:
        loss += 0.5 * l2 * w @ w
        grad += l2 * w
        hess += l2 * np.eye(k)
    return loss, grad, hess


def numpy_adam(p, t, k, epochs, batch, lr=1e-2, b1=0.9, b2=0.999, eps=1e-8, l2=1e-4, seed=0):
    rng = np.random.default_rng(seed)
    n = p.shape[0]
    w = np.full(k, 1.0 / k)
    m = np.zeros(k)
    v = np.zeros(k)
    step = 0
    nb = max(1, -(-n // batch))
    for _ in range(epochs):
        for _ in range(nb):
            rows = rng.choice(n, size=min(batch, n), replace=False)
            pb, tb = p[rows], t[rows]
            d = np.abs(pb[:, None, :] - tb[None, :, :])
            s = -(d @ w)
            lse = logsumexp(s, axis=1)
            prob = np.exp(s - lse[:, None])
            e = np.einsum("aj,ajt->at", prob, d)
            idx = np.arange(len(rows))
            g = (d[idx, idx] - e).mean(axis=0) + l2 * w
            step += 1
            m = (1 - b1) * g + b1 * m
            v = b2 * v + (1 - b2) * g * g
            w = w - lr * (m / (1 - b1 ** step)) / (np.sqrt(v / (1 - b2 ** step)) + eps)
            w = np.maximum(w, 1e-12)
            w = w / w.sum()
    return w


def line(name, ours, peer, extra=""):
    print(f"{name:<34} tavrel {ours:9.4f} s   peer {peer:9.4f} s   ratio {peer / ours:7.1f}x {extra}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,5000")
    ap.add_argument("--traits", type=int, default=5)
    ap.add_argument("--fit-size", type=int, default=2000)
    ap.add_argument("--adam-size", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    k = args.traits

    for n in [int(x) for x in args.sizes.split(",")]:
        ids, traits, yt, yp = make_data(n, k, seed=n)
        model = tavrel.top_fit_model(ids, traits, yt, yp, mode="newton", tol=1e300)
        assert model["report"]["iterations"] == 1
        p, t = prepared(yt, yp, model)
        w0 = np.full(k, 1.0 / k)
        ref = numpy_exact(w0, p, t, 1e-4)[0]
        assert abs(ref - model["train_loss"]) <= 1e-9 * abs(ref)
        ours = best_of(lambda: tavrel.top_fit_model(ids, traits, yt, yp, mode="newton", tol=1e300), args.repeat)
        peer = best_of(lambda: numpy_exact(w0, p, t, 1e-4), args.repeat)
        line(f"exact evaluation n={n} k={k}", ours, peer)

    n = args.fit_size
    ids, traits, yt, yp = make_data(n, k, seed=7)
    holder = {}

    def ours_fit():
        holder["m"] = tavrel.top_fit_model(ids, traits, yt, yp, mode="newton", normalize_weights=False, tol=1e-6)

    ours = best_of(ours_fit, args.repeat)
    m = holder["m"]
    p, t = prepared(yt, yp, m)

    def peer_fit():
        holder["opt"] = scipy.optimize.minimize(lambda w: numpy_exact(w, p, t, 1e-4, hessian=False)[:2],
                                                np.full(k, 1.0 / k), jac=True, method="L-BFGS-B",
                                                bounds=[(1e-12, None)] * k)

    peer = best_of(peer_fit, args.repeat)
    opt = holder["opt"]
    rel = (m["train_loss"] - opt.fun) / abs(opt.fun)
    line(f"whole fit n={n} k={k}", ours, peer,
         f"(loss {m['train_loss']:.10g} vs {opt.fun:.10g}, rel {rel:.1e}; iters {m['report']['iterations']} vs "
         f"{opt.nit})")

    n = args.adam_size
    ids, traits, yt, yp = make_data(n, k, seed=11)
    ours = best_of(lambda: tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", epochs=2), args.repeat)
    model = tavrel.top_fit_model(ids, traits, yt, yp, mode="adam", epochs=2)
    p, t = prepared(yt, yp, model)
    peer = best_of(lambda: numpy_adam(p, t, k, 2, 1024), args.repeat)
    line(f"Adam 2 epochs n={n} k={k}", ours, peer, f"({model['report']['iterations']} steps)")


if __name__ == "__main__":
    main()
