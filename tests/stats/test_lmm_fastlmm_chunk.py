"""FaST-LMM chunk scans: the fixed-ratio scan (fastlmm_assoc_chunk_f32) and the REML scan (fastlmm_reml_chunk_f32)
against dense NumPy generalised least squares with H = U1·diag(s)·U1ᵀ + λI."""
import math

import numpy as np
import pytest
import scipy.linalg
from scipy.special import erfc

import tavrel
from lmm_numpy import LN2PI, brent, column_space, simulated_kinship_problem

RIDGE = 1e-6


def dense_gls_row(H, X, y, g, nullml=None):
    """(beta, se, p_wald[, p_lrt]) of the variant g as the last design column, by dense GLS with the ridged normal
    matrix on the column space of X (as the scans take their covariates); the ML of the alternative at the same H
    for p_lrt."""
    n = len(y)
    X, y = column_space(X, y)
    D = np.column_stack([X, g])
    Hi = np.linalg.inv(H)
    A = D.T @ Hi @ D + RIDGE * np.eye(D.shape[1])
    beta = np.linalg.solve(A, D.T @ Hi @ y)
    res = y - D @ beta
    rss = res @ Hi @ res
    se = math.sqrt(rss / (n - D.shape[1]) * np.linalg.inv(A)[-1, -1])
    b = beta[-1]
    row = [b, se, min(1.0, erfc(abs(b / se) / math.sqrt(2)))]
    if nullml is not None:
        ml_alt = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(rss) + np.linalg.slogdet(H)[1])
        lrt = 2 * (ml_alt - nullml)
        row.append(1.0 if lrt <= 0 else min(1.0, erfc(math.sqrt(lrt / 2))))
    return row


def dense_null_ml(H, X, y):
    n = len(y)
    Hi = np.linalg.inv(H)
    beta = np.linalg.solve(X.T @ Hi @ X + RIDGE * np.eye(X.shape[1]), X.T @ Hi @ y) if X.shape[1] else np.zeros(0)
    res = y - X @ beta
    return 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(res @ Hi @ res) + np.linalg.slogdet(H)[1])


def low_rank_problem(U1, s, X, y, G):
    """The arguments of the low-rank scans from an n × k basis U1, eigenvalues s, covariates X, phenotype y and
    variants G (m × n): the U1 parts and the complement parts in sample coordinates."""
    a = (G @ U1).astype(np.float32)
    r = (G - a.astype(np.float64) @ U1.T).astype(np.float32)
    return dict(s=s, u1tx=U1.T @ X, u2tx=X - U1 @ (U1.T @ X), u1ty=U1.T @ y, u2ty=y - U1 @ (U1.T @ y),
                u1tsnp_chunk=a, u2tsnp_chunk=r)


@pytest.fixture(scope="module")
def exact_low_rank():
    """k < n with a basis of Hadamard columns (entries ±0.25 on n = 16): integer dosages then project to quarters
    and sixteenths, so the float32 variant parts are exact and the dense reference sees the same variants as the
    scan."""
    n, k, m = 16, 10, 12
    rng = np.random.default_rng(4)
    U1 = scipy.linalg.hadamard(n)[:, 1:k + 1] / 4.0
    s = np.array([3.0, 1.7, 0.9, 0.4, 0.15, 0.1, 0.07, 0.05, 0.02, 0.01])
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.normal(size=n)])
    y = X @ [1.0, 0.5, -0.3] + U1 @ (rng.normal(size=k) * np.sqrt(s)) + rng.normal(size=n) * 0.7
    G = rng.integers(0, 3, size=(m, n)).astype(np.float64)
    G[1] = 0.0
    return dict(U1=U1, s=s, X=X, y=y, G=G, n=n)


def assoc_args(P, log10_lbd):
    return (P["s"], P["u1tx"], P["u2tx"], P["u1ty"], P["u2ty"], log10_lbd, P["u1tsnp_chunk"], P["u2tsnp_chunk"])


# ---- fixed-ratio scan -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("p", [0, 1, 3])
def test_assoc_low_rank_equals_dense_gls(exact_low_rank, p):
    E = exact_low_rank
    X = E["X"][:, :p]
    P = low_rank_problem(E["U1"], E["s"], X, E["y"], E["G"])
    assert np.array_equal(P["u1tsnp_chunk"].astype(np.float64) @ E["U1"].T + P["u2tsnp_chunk"], E["G"])
    x = -0.3
    H = E["U1"] @ np.diag(E["s"]) @ E["U1"].T + 10 ** x * np.eye(E["n"])
    nullml = dense_null_ml(H, X, E["y"])
    out = tavrel.fastlmm_assoc_chunk_f32(*assoc_args(P, x), nullml=nullml)
    assert out.shape == (len(E["G"]), 4) and out.flags.c_contiguous
    for i, g in enumerate(E["G"]):
        if not g.any():
            continue
        np.testing.assert_allclose(out[i], dense_gls_row(H, X, E["y"], g, nullml), rtol=1e-6)
    # the all-zero variant: only the ridge in its column, beta 0 and p_wald 1; its model is the null model, so its
    # LRT is the difference of two evaluations of one likelihood (ours and NumPy's), rounding noise of either sign
    # whose p_lrt lies within about sqrt(noise) of 1
    assert out[1, 0] == 0.0 and math.isfinite(out[1, 1]) and out[1, 2] == 1.0
    assert 1 - 1e-4 <= out[1, 3] <= 1.0, out[1, 3]
    three = tavrel.fastlmm_assoc_chunk_f32(*assoc_args(P, x))
    assert three.shape == (len(E["G"]), 3) and np.array_equal(three, out[:, :3])


def test_assoc_full_rank_equals_spectral_gls():
    K = simulated_kinship_problem(n=40, p=2, m=300, seed=2)
    n = len(K["y"])
    rng = np.random.default_rng(5)
    G = rng.binomial(2, 0.3, size=(25, n)).astype(np.float64)
    P = low_rank_problem(K["U"], K["s"], K["X"], K["y"], G)
    x = 0.2
    H = K["K"] + 10 ** x * np.eye(n)
    nullml = dense_null_ml(H, K["X"], K["y"])
    out = tavrel.fastlmm_assoc_chunk_f32(*assoc_args(P, x), nullml=nullml)
    G_eff = P["u1tsnp_chunk"].astype(np.float64) @ K["U"].T  # the variants as the float32 parts hold them
    ref = np.array([dense_gls_row(H, K["X"], K["y"], g, nullml) for g in G_eff])
    np.testing.assert_allclose(out, ref, rtol=1e-5)


def test_assoc_identical_for_every_thread_count():
    K = simulated_kinship_problem(n=60, p=2, m=200, seed=7)
    rng = np.random.default_rng(8)
    G = rng.binomial(2, 0.25, size=(300, 60)).astype(np.float64)
    P = low_rank_problem(K["U"][:, -20:], K["s"][-20:], K["X"], K["y"], G)
    runs = [tavrel.fastlmm_assoc_chunk_f32(*assoc_args(P, 0.1), threads=t, nullml=-80.0) for t in (0, 1, 8)]
    assert np.isfinite(runs[0]).all()
    assert all(np.array_equal(runs[0], r) for r in runs[1:])


def test_assoc_empty_chunk_and_nan_variant(exact_low_rank):
    E = exact_low_rank
    P = low_rank_problem(E["U1"], E["s"], E["X"], E["y"], E["G"])
    empty = dict(P, u1tsnp_chunk=P["u1tsnp_chunk"][:0], u2tsnp_chunk=P["u2tsnp_chunk"][:0])
    assert tavrel.fastlmm_assoc_chunk_f32(*assoc_args(empty, 0.0)).shape == (0, 3)
    assert tavrel.fastlmm_assoc_chunk_f32(*assoc_args(empty, 0.0), nullml=1.0).shape == (0, 4)
    a, r = P["u1tsnp_chunk"].copy(), P["u2tsnp_chunk"].copy()
    r[3, 7] = np.nan
    out = tavrel.fastlmm_assoc_chunk_f32(*assoc_args(dict(P, u1tsnp_chunk=a, u2tsnp_chunk=r), 0.0), nullml=-10.0)
    assert np.isnan(out[3, :3]).all() and out[3, 3] == 1.0
    assert np.isfinite(out[np.arange(len(out)) != 3]).all()


def _assoc_valid():
    rng = np.random.default_rng(1)
    n, k, p, m = 8, 3, 2, 4
    return dict(s=np.array([2.0, 1.0, 0.5]), u1tx=rng.normal(size=(k, p)), u2tx=rng.normal(size=(n, p)),
                u1ty=rng.normal(size=k), u2ty=rng.normal(size=n), log10_lbd=0.0,
                u1tsnp_chunk=rng.normal(size=(m, k)).astype(np.float32),
                u2tsnp_chunk=rng.normal(size=(m, n)).astype(np.float32))


def _fortran(a):
    return np.asfortranarray(a)


def _strided(a):
    return np.repeat(a, 2)[::2]


# In the order the checks run; each case breaks one argument of a valid call.
ASSOC_ERRORS = [
    ({"s": _strided}, TypeError, "The given array is not contiguous"),
    ({"u1ty": _strided}, TypeError, "The given array is not contiguous"),
    ({"u2ty": _strided}, TypeError, "The given array is not contiguous"),
    ({"s": lambda a: a[:0]}, RuntimeError, "empty s"),
    ({"u1tx": lambda a: a[:2]}, RuntimeError, "u1tx rows must equal len(s)"),
    ({"u1ty": lambda a: a[:2]}, RuntimeError, "u1ty len must equal len(s)"),
    ({"u2tx": lambda a: a[:, :1]}, RuntimeError, "u1tx/u2tx must have same column count"),
    ({"u2ty": lambda a: a[:7]}, RuntimeError, "u2ty len must equal u2tx rows"),
    ({"u1tsnp_chunk": lambda a: a[:, :2]}, RuntimeError, "u1tsnp_chunk must be (m, k)"),
    ({"u2tsnp_chunk": lambda a: a[:, :7]}, RuntimeError, "u2tsnp_chunk must be (m, n)"),
    ({"u2tsnp_chunk": lambda a: a[:3]}, RuntimeError, "u1tsnp_chunk and u2tsnp_chunk must have same row count"),
    ({"u2tx": lambda a: a[:3], "u2ty": lambda a: a[:3], "u2tsnp_chunk": lambda a: a[:, :3]}, RuntimeError,
     "n must be > p+1"),
    ({"u1tx": _fortran}, RuntimeError, "u1tx must be contiguous (C-order)"),
    ({"u2tx": _fortran}, RuntimeError, "u2tx must be contiguous (C-order)"),
    ({"u1tsnp_chunk": _fortran}, RuntimeError, "u1tsnp_chunk must be contiguous (C-order)"),
    ({"u2tsnp_chunk": _fortran}, RuntimeError, "u2tsnp_chunk must be contiguous (C-order)"),
    ({"log10_lbd": lambda x: 400.0}, RuntimeError, "invalid log10_lbd"),
    ({"log10_lbd": lambda x: -400.0}, RuntimeError, "invalid log10_lbd"),
    ({"log10_lbd": lambda x: float("nan")}, RuntimeError, "invalid log10_lbd"),
    ({"s": lambda a: np.array([2.0, -1.0, 0.5])}, RuntimeError, "non-positive s[i]+lbd"),
    ({"u2tx": lambda a: a[:2, :0], "u2ty": lambda a: a[:2], "u2tsnp_chunk": lambda a: a[:, :2].copy(),
      "u1tx": lambda a: a[:, :0]}, RuntimeError, "k must be <= n"),
]


@pytest.mark.parametrize("breaks, exc, message", ASSOC_ERRORS)
def test_assoc_errors(breaks, exc, message):
    args = _assoc_valid()
    for name, f in breaks.items():
        args[name] = f(args[name])
    with pytest.raises(exc) as e:
        tavrel.fastlmm_assoc_chunk_f32(**args)
    assert str(e.value) == message


def test_assoc_checks_run_in_order():
    # a call with two faults reports the first check's
    args = _assoc_valid()
    args.update(u1ty=args["u1ty"][:2], u1tsnp_chunk=np.asfortranarray(args["u1tsnp_chunk"]), log10_lbd=400.0)
    with pytest.raises(RuntimeError, match=r"^u1ty len must equal len\(s\)$"):
        tavrel.fastlmm_assoc_chunk_f32(**args)
    args["u1ty"] = _assoc_valid()["u1ty"]
    with pytest.raises(RuntimeError, match=r"^u1tsnp_chunk must be contiguous \(C-order\)$"):
        tavrel.fastlmm_assoc_chunk_f32(**args)


# ---- REML scan --------------------------------------------------------------------------------------------------

def reml_args(E, X, D, low=-3.0, high=3.0):
    U1 = E["U1"]
    y = E["y"]
    return (E["s"], U1.T @ X, X - U1 @ (U1.T @ X), U1.T @ y, y - U1 @ (U1.T @ y), D.astype(np.float32),
            U1.T.astype(np.float32), low, high)


def dense_reml_fit(U1, s, X, y, g, x):
    """(negated REML, beta, se, ML) of the variant g at x by dense GLS with H = U1·diag(s)·U1ᵀ + λI, on the column
    space of X (as the scan takes its covariates)."""
    n = len(y)
    X, y = column_space(X, y)
    H = U1 @ np.diag(s) @ U1.T + 10 ** x * np.eye(n)
    D = np.column_stack([X, g])
    Hi = np.linalg.inv(H)
    A = D.T @ Hi @ D + RIDGE * np.eye(D.shape[1])
    beta = np.linalg.solve(A, D.T @ Hi @ y)
    res = y - D @ beta
    rss = res @ Hi @ res
    nu = n - D.shape[1]
    logdet_h = np.linalg.slogdet(H)[1]
    neg_reml = 0.5 * (np.linalg.slogdet(A)[1] + logdet_h + nu * math.log(rss)) - 0.5 * nu * (math.log(nu) - 1 - LN2PI)
    ml = -0.5 * (logdet_h + n * math.log(rss)) + 0.5 * n * (math.log(n) - 1 - LN2PI)
    return neg_reml, beta[-1], math.sqrt(rss / nu * np.linalg.inv(A)[-1, -1]), ml


def test_reml_equals_dense_search_and_refit(exact_low_rank):
    E = exact_low_rank
    X, y = E["X"], E["y"]
    nullml = -25.0
    out = tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, E["G"]), max_iter=200, tol=1e-10, nullml=nullml)
    assert out.shape == (len(E["G"]), 4)
    for i, g in enumerate(E["G"]):
        if not g.any():
            continue
        xhat, _ = brent(lambda x: dense_reml_fit(E["U1"], E["s"], X, y, g, x)[0], -3.0, 3.0, 1e-10, 200)
        _, beta, se, ml = dense_reml_fit(E["U1"], E["s"], X, y, g, xhat)
        lrt = 2 * (ml - nullml)
        ref = [beta, se, erfc(abs(beta / se) / math.sqrt(2)), 1.0 if lrt <= 0 else erfc(math.sqrt(lrt / 2))]
        np.testing.assert_allclose(out[i], ref, rtol=1e-6)
    # the all-zero variant: beta 0, p_wald 1
    assert out[1, 0] == 0.0 and out[1, 2] == 1.0


def test_reml_models_equal_add_on_coded_rows(exact_low_rank):
    E = exact_low_rank
    X = E["X"][:, :2]
    D = E["G"].astype(np.float32)
    D[0, :4] = [2.0000005, 1.99999, 0.5, -9.0]
    D[2, :3] = [1.0000004, 0.9999, 1.5]
    tol32 = np.float32(1e-6)
    coded = {"DOM": (D > 0), "rec": np.abs(D - np.float32(2)) < tol32, "het": np.abs(D - np.float32(1)) < tol32}
    assert coded["rec"][0, 0] and not coded["rec"][0, 1] and coded["DOM"][0, 2] and not coded["DOM"][0, 3]
    for model, rows in coded.items():
        got = tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, D), nullml=-30.0, model=model)
        want = tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, rows.astype(np.float32)), nullml=-30.0)
        assert np.array_equal(got, want, equal_nan=True)
    # under add a -9 dosage is used as it stands
    minus9 = tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, D))
    assert not np.array_equal(minus9[0], tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, E["G"]))[0])


def test_reml_nan_dosage_and_empty_chunk(exact_low_rank):
    E = exact_low_rank
    X = E["X"]
    D = E["G"].copy()
    D[4, 9] = np.nan
    for nullml, tail in ((None, [1.0]), (-30.0, [1.0, 1.0])):
        out = tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, D), nullml=nullml)
        assert np.isnan(out[4, :2]).all() and list(out[4, 2:]) == tail
        assert np.isfinite(np.delete(out, 4, axis=0)).all()
    # the other models code a missing dosage to 0
    assert np.isfinite(tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, D), model="dom")[4]).all()
    assert tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, D[:0])).shape == (0, 3)
    assert tavrel.fastlmm_reml_chunk_f32(*reml_args(E, X, D[:0]), nullml=0.0).shape == (0, 4)


def test_reml_identical_for_every_thread_count_and_layout():
    K = simulated_kinship_problem(n=50, p=2, m=200, seed=11)
    rng = np.random.default_rng(12)
    E = dict(U1=K["U"][:, -12:], s=K["s"][-12:], y=K["y"])
    D = rng.binomial(2, 0.3, size=(120, 50)).astype(np.float64)
    args = reml_args(E, K["X"], D)
    runs = [tavrel.fastlmm_reml_chunk_f32(*args, threads=t, nullml=-70.0) for t in (0, 1, 8)]
    assert np.isfinite(runs[0]).all()
    assert all(np.array_equal(runs[0], r) for r in runs[1:])
    # any layout is read in row order: Fortran-ordered matrices and strided vectors give the same rows
    s, u1tx, u2tx, u1ty, u2ty, snp, u1t, low, high = args
    relaid = (_strided(s), np.asfortranarray(u1tx), np.asfortranarray(u2tx), _strided(u1ty), _strided(u2ty),
              np.asfortranarray(snp), np.asfortranarray(u1t), low, high)
    assert np.array_equal(tavrel.fastlmm_reml_chunk_f32(*relaid, nullml=-70.0), runs[0])


def _reml_valid():
    rng = np.random.default_rng(2)
    n, k, p, m = 8, 3, 2, 4
    return dict(s=np.array([2.0, 1.0, 0.5]), u1tx=rng.normal(size=(k, p)), u2tx=rng.normal(size=(n, p)),
                u1ty=rng.normal(size=k), u2ty=rng.normal(size=n),
                snp_chunk=rng.integers(0, 3, size=(m, n)).astype(np.float32),
                u1t=rng.normal(size=(k, n)).astype(np.float32), low=-2.0, high=2.0)


def _shrink_n(n):
    return {"u2tx": lambda a: a[:n], "u2ty": lambda a: a[:n], "u1t": lambda a: a[:, :n].copy(),
            "snp_chunk": lambda a: a[:, :n].copy()}


# In the order the checks run; each case breaks one or more arguments and expects the first failing check's message.
REML_ERRORS = [
    ({"high": lambda x: -2.0}, "low must be < high"),
    ({"high": lambda x: -3.0}, "low must be < high"),
    ({"low": lambda x: float("nan")}, "low must be < high"),
    ({"model": lambda x: "add ", "s": lambda a: a[:0]}, "model must be one of: add, dom, rec, het"),
    ({"model": lambda x: "additive"}, "model must be one of: add, dom, rec, het"),
    ({"s": lambda a: a[:0]}, "empty s"),
    ({"u1tx": lambda a: a[:2]}, "u1tx rows must equal len(s)"),
    ({"u1ty": lambda a: a[:2]}, "u1ty len must equal len(s)"),
    ({"u1tx": lambda a: a[:, :0], "u2tx": lambda a: a[:, :0]}, "u1tx must have at least 1 column"),
    ({"u2tx": lambda a: a[:, :1]}, "u1tx and u2tx must have same column count"),
    ({"u2ty": lambda a: a[:7]}, "u2tx rows must equal len(u2ty)"),
    ({"u1t": lambda a: np.zeros((3, 9), np.float32), "snp_chunk": lambda a: a[:, :5]},
     "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    ({"u1t": lambda a: a[:2]}, "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    ({"snp_chunk": lambda a: a[:, :7]}, "snp_chunk must have shape (m, n) where n=len(u2ty)"),
    (_shrink_n(3), "n must be > p+1"),
    ({"u1tx": lambda a: a[:, :1], "u2tx": lambda a: np.ones((2, 1)), "u2ty": lambda a: a[:2],
      "u1t": lambda a: a[:, :2].copy(), "snp_chunk": lambda a: a[:, :2].copy()}, "n must be > p+1"),
]


@pytest.mark.parametrize("breaks, message", REML_ERRORS)
def test_reml_errors(breaks, message):
    args = _reml_valid()
    args["model"] = "add"
    for name, f in breaks.items():
        args[name] = f(args[name])
    with pytest.raises(RuntimeError) as e:
        tavrel.fastlmm_reml_chunk_f32(**args)
    assert str(e.value) == message


def test_reml_rank_pool_and_smallest_n():
    # k = 4 components on n = 3 samples with p = 1 passes every shape check of the text
    rng = np.random.default_rng(3)
    k, n = 4, 3
    args = dict(s=np.ones(k), u1tx=rng.normal(size=(k, 1)), u2tx=rng.normal(size=(n, 1)), u1ty=rng.normal(size=k),
                u2ty=rng.normal(size=n), snp_chunk=np.ones((2, n), np.float32),
                u1t=np.ones((k, n), np.float32), low=-1.0, high=1.0)
    with pytest.raises(RuntimeError, match=r"^k must be <= n$"):
        tavrel.fastlmm_reml_chunk_f32(**args)
    with pytest.raises(RuntimeError, match=r"^tbb pool: "):
        tavrel.fastlmm_reml_chunk_f32(**_reml_valid(), threads=2 ** 40)
    # n = p + 2 (one residual degree of freedom) is accepted
    args = _reml_valid()
    for name, f in _shrink_n(4).items():
        args[name] = f(args[name])
    assert np.isfinite(tavrel.fastlmm_reml_chunk_f32(**args)[:, 0]).all()
