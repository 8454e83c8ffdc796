"""FaST-LMM chunk scans: the fixed-ratio scan (fastlmm_assoc_chunk_f32) and the REML scan (fastlmm_reml_chunk_f32)
against dense NumPy generalised least squares with H = U1·diag(s)·U1ᵀ + λI."""
import math

import numpy as np
import pytest
import scipy.linalg
from scipy.special import erfc

import tavrel
from lmm_numpy import LN2PI, simulated_kinship_problem

RIDGE = 1e-6


def dense_gls_row(H, X, y, g, nullml=None):
    """(beta, se, p_wald[, p_lrt]) of the variant g as the last design column, by dense GLS with the ridged normal
    matrix; the ML of the alternative at the same H for p_lrt."""
    n = len(y)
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
    n, k, m = 16, 5, 12
    rng = np.random.default_rng(4)
    U1 = scipy.linalg.hadamard(n)[:, 1:k + 1] / 4.0
    s = np.array([3.0, 1.7, 0.9, 0.4, 0.15])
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
    # the all-zero variant: only the ridge in its column, beta 0 and p_wald 1
    assert out[1, 0] == 0.0 and math.isfinite(out[1, 1]) and out[1, 2] == 1.0 and out[1, 3] == 1.0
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
