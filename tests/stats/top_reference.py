"""NumPy references for model stacking: preparation, the exact and minibatch objectives, and ranking."""
import numpy as np
from scipy.special import logsumexp


def standardize_stats(y_true):
    """Population mean/std per trait over finite values; std 1.0 unless var > 1e-12; all missing: 0, 1."""
    k = y_true.shape[1]
    mean = np.zeros(k)
    std = np.ones(k)
    for j in range(k):
        col = y_true[:, j][np.isfinite(y_true[:, j])]
        if col.size == 0:
            continue
        mean[j] = col.mean()
        var = np.mean(col * col) - mean[j] ** 2
        std[j] = np.sqrt(var) if var > 1e-12 else 1.0
    return mean, std


def prepared(y_true, y_pred, model):
    mean = np.asarray(model["standardizer"]["mean"])
    std = np.asarray(model["standardizer"]["std"])
    icpt = np.array([c["intercept"] for c in model["calibrations"]])
    slope = np.array([c["slope"] for c in model["calibrations"]])
    p = (y_pred * slope + icpt - mean) / std
    t = (y_true - mean) / std
    return p, t


def exact_objective(w, p, t, l2):
    """Sum over anchors of -log softmax of the anchor's own sample; gradient included."""
    d = np.abs(p[:, None, :] - t[None, :, :])  # anchor, sample, trait
    s = -(d @ w)
    lse = logsumexp(s, axis=1)
    loss = np.sum(lse - np.diag(s)) + (0.5 * l2 * np.dot(w, w) if l2 > 0 else 0.0)
    prob = np.exp(s - lse[:, None])
    grad = np.einsum("aj,ajt->t", -prob, d) + np.einsum("aat->t", d)
    if l2 > 0:
        grad = grad + l2 * w
    return loss, grad


def minibatch_mean_objective(w, p, t):
    loss, _ = exact_objective(w, p, t, 0.0)
    return loss / p.shape[0]


def missing_aware_mean_objective(w, p, t):
    """Mean over anchors with the distance a weighted mean over the traits observed in the candidate row."""
    obs = np.isfinite(t)
    tz = np.where(obs, t, 0.0)
    diff = np.abs(p[:, None, :] - tz[None, :, :]) * obs[None, :, :]
    wsum = 1e-12 + obs @ w
    dist = (diff @ w) / wsum[None, :]
    s = -dist
    lse = logsumexp(s, axis=1)
    return float(np.mean(lse - np.diag(s)))


def rank_distances(model, cand, target):
    mean = np.asarray(model["standardizer"]["mean"])
    std = np.maximum(np.asarray(model["standardizer"]["std"]), 1e-12)
    w = np.asarray(model["weights"])
    icpt = np.array([c["intercept"] for c in model["calibrations"]])
    slope = np.array([c["slope"] for c in model["calibrations"]])
    z = (np.asarray(target, dtype=float) - mean) / std
    obs = np.isfinite(z)
    u = (cand * slope + icpt - mean) / std
    return (np.abs(u - z)[:, obs] @ w[obs]) / max(1e-12 + w[obs].sum(), 1e-12)
