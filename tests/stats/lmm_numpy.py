"""NumPy references for the mixed-model tests: the dense profile likelihoods on unrotated data, the same
likelihoods on rotated data, and a line-by-line Python port of the bounded Brent search on x = log10(lambda)."""
import math

import numpy as np

LN2PI = 1.8378770664093453
FAIL = -1e8


def dense_loglikes(K, X, y, x, ridge=1e-6):
    """(ML, REML) of y = Xb + g + e with Var(y) proportional to K + lambda*I, lambda = 10**x, on unrotated data;
    the ridge is added to X'H^-1 X as the kernels do (invariant under the rotation)."""
    n, p = X.shape
    lbd = 10.0 ** x
    H = K + lbd * np.eye(n)
    Hi_X = np.linalg.solve(H, X)
    Hi_y = np.linalg.solve(H, y)
    A = X.T @ Hi_X + ridge * np.eye(p)
    beta = np.linalg.solve(A, X.T @ Hi_y)
    r = y - X @ beta
    rss = r @ np.linalg.solve(H, r)
    logdet_h = np.linalg.slogdet(H)[1]
    ml = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(rss) + logdet_h)
    nu = n - p
    reml = 0.5 * nu * (math.log(nu) - 1 - LN2PI) - 0.5 * (nu * math.log(rss) + logdet_h + np.linalg.slogdet(A)[1])
    return ml, reml


def rotated_loglikes(x, s, xcov, y_rot, g=None, ridge=1e-6):
    """(ML, REML) on rotated data (g: an optional rotated variant column, the last design column); FAIL where the
    kernels fail."""
    lbd = 10.0 ** x
    if not (math.isfinite(lbd) and lbd > 0):
        return FAIL, FAIL
    X = xcov if g is None else np.column_stack([xcov, g])
    n, d = X.shape
    if d >= n:
        return FAIL, FAIL
    v = s + lbd
    if np.any(v <= 0):
        return FAIL, FAIL
    w = 1.0 / v
    A = X.T @ (X * w[:, None]) + ridge * np.eye(d)
    try:
        L = np.linalg.cholesky(A)
    except np.linalg.LinAlgError:
        return FAIL, FAIL
    beta = np.linalg.solve(A, X.T @ (w * y_rot))
    r = y_rot - X @ beta
    rss = float(np.sum(w * r * r))
    if not (math.isfinite(rss) and rss > 0):
        return FAIL, FAIL
    lv = float(np.sum(np.log(v)))
    ml = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(rss) + lv)
    nu = n - d
    la = 2.0 * float(np.sum(np.log(np.diag(L))))
    reml = 0.5 * nu * (math.log(nu) - 1 - LN2PI) - 0.5 * (nu * math.log(rss) + lv + la)
    return (ml if math.isfinite(ml) else FAIL), (reml if math.isfinite(reml) else FAIL)


def column_space(X, y, samples=None):
    """The covariates by their column space, as the mixed models take them: an orthogonal basis of X's columns
    (a column adding nothing to the ones before it dropped) scaled to the squared length n of an intercept column,
    sqrt(n)*Q, and y's residual on it. `samples`: n when X has other rows than samples (the low-rank stack)."""
    n = len(y) if samples is None else samples
    X = np.asarray(X, dtype=float).reshape(len(y), -1)
    kept = []
    for j in range(X.shape[1]):
        cols = X[:, kept + [j]]
        if np.linalg.matrix_rank(cols, tol=1e-7 * np.linalg.norm(X[:, j])) == len(kept) + 1:
            kept.append(j)
    if not kept:
        return np.zeros((len(y), 0)), np.array(y, dtype=float)
    Q, _ = np.linalg.qr(X[:, kept])
    r = y - Q @ (Q.T @ y)
    return math.sqrt(n) * Q, r - Q @ (Q.T @ r)


def brent(f, lo, hi, tol, max_iter, x0=None):
    """The bounded Brent search of the module, step for step: returns (x, fx)."""
    eps = 2.220446049250313e-16
    a, b = min(lo, hi), max(lo, hi)
    x = x0 if (x0 is not None and math.isfinite(x0) and a <= x0 <= b) else (a + b) * 0.5
    fx = f(x)
    v = w = x
    fv = fw = fx
    e = 0.0
    if max_iter == 0:
        return x, fx
    t = abs(tol) if abs(tol) > 1e-12 else 1e-12
    for _ in range(max_iter):
        xm = (a + b) * 0.5
        tol1 = abs(x) * t + eps
        tol2 = 2.0 * tol1
        if abs(x - xm) <= tol2 - (b - a) * 0.5:
            break
        parabolic = False
        d = 0.0
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            Q = 2.0 * (q - r)
            P = (x - v) * q - (x - w) * r
            if not abs(Q) <= eps:
                step = -P / abs(Q) if Q > 0 else P / abs(Q)
                u = x + step
                if u - a >= tol2 and b - u >= tol2 and abs(step) < 0.5 * abs(e):
                    d, parabolic = step, True
        if not parabolic:
            e = (b if x < xm else a) - x
            d = 0.381966 * e
        if abs(d) < tol1:
            d = tol1 if d >= 0 else -tol1
        u = x + d
        fu = f(u)
        if fu <= fx:
            if u >= x:
                a = x
            else:
                b = x
            v, fv = w, fw
            w, fw = x, fx
            x, fx = u, fu
        else:
            if u >= x:
                b = u
            else:
                a = u
            if fu <= fw or w == x:
                v, fv = w, fw
                w, fw = u, fu
            elif fu <= fv or v == x or v == w:
                v, fv = u, fu
    return x, fx


def simulated_kinship_problem(n=120, p=2, m=400, h2=0.6, seed=0):
    """A kinship from random genotypes, covariates with an intercept, a phenotype with a genetic part, and the
    rotated form (s, U'X, U'y, U)."""
    rng = np.random.default_rng(seed)
    freq = rng.uniform(0.05, 0.5, m)
    G = rng.binomial(2, freq, size=(n, m)).astype(float)
    Z = (G - G.mean(0)) / np.maximum(G.std(0), 1e-9)
    K = Z @ Z.T / m
    X = np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(p - 1)]) if p > 0 else np.zeros((n, 0))
    g = np.linalg.cholesky(K + 1e-6 * np.eye(n)) @ rng.normal(size=n)
    y = (X @ rng.normal(size=p) if p > 0 else 0) + math.sqrt(h2) * g + math.sqrt(1 - h2) * rng.normal(size=n)
    s, U = np.linalg.eigh(K)
    return dict(K=K, X=X, y=y, s=s, U=U, xcov=U.T @ X, y_rot=U.T @ y, G=G)


def low_rank_problem(P, k):
    """The low-rank inputs of a simulated_kinship_problem() P from its k leading eigenpairs: s, U1'X, the complement
    X - U1 U1'X, U1'y, y - U1 U1'y, and for dense references U1 and the low-rank kinship U1 diag(s) U1' (K1)."""
    order = np.argsort(P["s"])[::-1][:k]
    s1, U1 = P["s"][order], P["U"][:, order]
    u1tx, u1ty = U1.T @ P["X"], U1.T @ P["y"]
    return dict(s=s1, u1tx=u1tx, u2tx=P["X"] - U1 @ u1tx, u1ty=u1ty, u2ty=P["y"] - U1 @ u1ty,
                U1=U1, K1=(U1 * s1) @ U1.T)


def low_rank_loglikes(x, s, u1tx, u2tx, u1ty, u2ty, ridge=1e-6):
    """(ML, REML) of the low-rank model from its projections (n = len(u2ty) samples, k = len(s) leading components, the
    complement through its cross products); (nan, -1e100) where the low-rank kernels fail."""
    lbd = 10.0 ** x
    if not (math.isfinite(lbd) and lbd > 0) or np.any(s + lbd <= 0):
        return math.nan, -1e100
    (k, p), n = u1tx.shape, len(u2ty)
    w = 1.0 / (s + lbd)
    A = u1tx.T @ (w[:, None] * u1tx) + u2tx.T @ u2tx / lbd + ridge * np.eye(p)
    beta = np.linalg.solve(A, u1tx.T @ (w * u1ty) + u2tx.T @ u2ty / lbd)
    rss = float(np.sum(w * (u1ty - u1tx @ beta) ** 2) + np.sum((u2ty - u2tx @ beta) ** 2) / lbd)
    lv = float(np.sum(np.log(s + lbd))) + (n - k) * math.log(lbd)
    ml = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(rss) + lv)
    nu = n - p
    reml = 0.5 * nu * (math.log(nu) - 1 - LN2PI) - 0.5 * (nu * math.log(rss) + lv + np.linalg.slogdet(A)[1])
    return ml, reml
