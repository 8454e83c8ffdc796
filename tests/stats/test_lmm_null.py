"""REML null fit and ML log-likelihood on eigen-rotated data."""
import math

import numpy as np
import pytest

import tavrel
from lmm_numpy import FAIL, brent, column_space, dense_loglikes, rotated_loglikes, simulated_kinship_problem


@pytest.fixture(scope="module")
def problem():
    return simulated_kinship_problem()


@pytest.mark.parametrize("x", [-2.0, -0.5, 0.0, 0.7, 2.5])
def test_kernels_equal_dense_profile_likelihoods(problem, x):
    P = problem
    ml_ref, reml_ref = dense_loglikes(P["K"], P["X"], P["y"], x)
    ml = tavrel.ml_loglike_null_f32(P["s"], P["xcov"], P["y_rot"], x)
    # max_iter=0 evaluates the midpoint only: the REML there and the ML there
    lbd, ml0, reml = tavrel.lmm_reml_null_f32(P["s"], P["xcov"], P["y_rot"], x - 1.0, x + 1.0, max_iter=0)
    assert lbd == pytest.approx(10.0 ** x, rel=1e-15)
    assert ml == pytest.approx(ml_ref, rel=1e-8)
    assert ml0 == ml
    assert reml == pytest.approx(reml_ref, rel=1e-8)


def test_without_covariates_reml_equals_ml(problem):
    P = problem
    xcov = np.zeros((len(P["s"]), 0))
    for x in (-1.0, 0.3, 1.5):
        _, ml, reml = tavrel.lmm_reml_null_f32(P["s"], xcov, P["y_rot"], x - 1, x + 1, max_iter=0)
        assert reml == ml == tavrel.ml_loglike_null_f32(P["s"], xcov, P["y_rot"], x)


def test_search_follows_the_brent_steps_and_finds_the_maximum(problem):
    P = problem
    s, xcov, y_rot = P["s"], P["xcov"], P["y_rot"]
    for low, high, tol, max_iter in [(-5.0, 5.0, 1e-2, 50), (-5.0, 5.0, 1e-10, 200), (1.0, 4.0, -1e-3, 30),
                                     (-3.0, -2.5, 0.0, 100), (-5.0, 5.0, float("nan"), 7)]:
        x_ref, f_ref = brent(lambda x: -rotated_loglikes(x, s, xcov, y_rot)[1], low, high, tol, max_iter)
        lbd, ml, reml = tavrel.lmm_reml_null_f32(s, xcov, y_rot, low, high, max_iter=max_iter, tol=tol)
        assert math.log10(lbd) == pytest.approx(x_ref, abs=1e-6)  # the references round differently
        assert reml == pytest.approx(-f_ref, rel=1e-10)
        assert ml == pytest.approx(rotated_loglikes(math.log10(lbd), s, xcov, y_rot)[0], rel=1e-10)
    # with a tight tolerance the optimum is at least as good as a fine grid
    lbd, _, reml = tavrel.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0, max_iter=200, tol=1e-10)
    grid = max(rotated_loglikes(x, s, xcov, y_rot)[1] for x in np.linspace(-5, 5, 2001))
    assert reml >= grid - 1e-6
    # the optimum sits on a bound when the interval excludes the maximum
    lbd_b, _, _ = tavrel.lmm_reml_null_f32(s, xcov, y_rot, math.log10(lbd) + 1, math.log10(lbd) + 3, max_iter=100)
    assert math.log10(lbd_b) == pytest.approx(math.log10(lbd) + 1, abs=5e-3)


def test_failure_values():
    rng = np.random.default_rng(3)
    n = 6
    s = np.abs(rng.normal(size=n)) + 0.1
    y = rng.normal(size=n)
    x1 = np.ones((n, 1))
    assert tavrel.ml_loglike_null_f32(s, x1, y, 400.0) == FAIL
    assert tavrel.lmm_reml_null_f32(s, x1, y, 399.0, 401.0, max_iter=0)[1:] == (FAIL, FAIL)
    s_neg = s.copy()
    s_neg[2] = -1e-10
    assert tavrel.ml_loglike_null_f32(s_neg, x1, y, -12.0) == FAIL
    s_nan = s.copy()
    s_nan[1] = np.nan
    assert tavrel.ml_loglike_null_f32(s_nan, x1, y, 0.0) == FAIL
    # p = n: every evaluation fails, the flat objective walks to the lower bound
    xfull = rng.normal(size=(n, n))
    assert tavrel.ml_loglike_null_f32(s, xfull, y, 0.0) == FAIL
    lbd, ml, reml = tavrel.lmm_reml_null_f32(s, xfull, y, -2.0, 2.0)
    assert (ml, reml) == (FAIL, FAIL) and math.log10(lbd) < -1.9
    # empty inputs are not refused
    e = np.zeros(0)
    assert tavrel.ml_loglike_null_f32(e, np.zeros((0, 1)), e, 0.0) == FAIL
    assert tavrel.lmm_reml_null_f32(e, np.zeros((0, 1)), e, -1.0, 1.0)[1:] == (FAIL, FAIL)


def test_layouts(problem):
    P = problem
    s, xcov, y_rot = P["s"], P["xcov"], P["y_rot"]
    ref = tavrel.lmm_reml_null_f32(s, xcov, y_rot, -3.0, 3.0)
    assert tavrel.lmm_reml_null_f32(s, np.asfortranarray(xcov), y_rot, -3.0, 3.0) == ref
    wide = np.zeros((xcov.shape[0], 2 * xcov.shape[1]))
    wide[:, ::2] = xcov
    assert tavrel.lmm_reml_null_f32(s, wide[:, ::2], y_rot, -3.0, 3.0) == ref
    assert tavrel.ml_loglike_null_f32(s, np.asfortranarray(xcov), y_rot, 0.5) == \
        tavrel.ml_loglike_null_f32(s, xcov, y_rot, 0.5)


def _strided(v):
    out = np.zeros(2 * len(v))
    out[::2] = v
    return out[::2]


@pytest.mark.parametrize("case, exc, message", [
    ("strided_s", TypeError, "The given array is not contiguous"),
    ("strided_y", TypeError, "The given array is not contiguous"),
    ("xcov_rows", RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
    ("len_s", RuntimeError, "len(S) must equal len(y_rot)"),
    ("equal_bounds", RuntimeError, "low must be < high"),
    ("reversed_bounds", RuntimeError, "low must be < high"),
    ("nan_bound", RuntimeError, "low must be < high"),
])
def test_errors_in_order(case, exc, message):
    n = 5
    s, x, y, low, high = np.ones(n), np.ones((n, 1)), np.arange(n, dtype=float), -1.0, 1.0
    if case == "strided_s":
        s, y = _strided(s), _strided(y)  # both strided: s is reported first
    elif case == "strided_y":
        y, x = _strided(y), np.ones((n + 1, 1))
    elif case == "xcov_rows":
        x, s = np.ones((n + 1, 1)), np.ones(n + 1)
    elif case == "len_s":
        s, low, high = np.ones(n - 1), 1.0, 1.0
    elif case == "equal_bounds":
        low = high = 0.5
    elif case == "reversed_bounds":
        low, high = 2.0, 1.0
    else:
        low = float("nan")
    with pytest.raises(exc, match="^" + __import__("re").escape(message) + "$"):
        tavrel.lmm_reml_null_f32(s, x, y, low, high)
    if case not in ("equal_bounds", "reversed_bounds", "nan_bound"):
        with pytest.raises(exc, match="^" + __import__("re").escape(message) + "$"):
            tavrel.ml_loglike_null_f32(s, x, y, 0.0)


def test_binding_refuses_other_element_types():
    n = 4
    with pytest.raises(TypeError, match="argument 's'"):
        tavrel.lmm_reml_null_f32(np.ones(n, np.float32), np.ones((n, 1)), np.ones(n), -1.0, 1.0)
    with pytest.raises(TypeError, match="argument 'xcov'"):
        tavrel.ml_loglike_null_f32(np.ones(n), np.ones(n), np.ones(n), 0.0)


@pytest.mark.skipif(__import__("shutil").which("gemma") is None, reason="gemma is not installed")
def test_null_ratio_matches_gemma():
    from lmm_reference import gemma_panel, rotated
    panel = gemma_panel()
    rot = rotated(panel)
    lbd, ml, reml = tavrel.lmm_reml_null_f32(rot.s, rot.xcov, rot.y_rot, -5.0, 5.0, max_iter=200, tol=1e-10)
    # GEMMA prints vg and ve to six digits: its ratio carries about 1e-5 of rounding
    assert lbd == pytest.approx(panel.null.ve / panel.null.vg, rel=1e-4)
    assert ml == pytest.approx(tavrel.ml_loglike_null_f32(rot.s, rot.xcov, rot.y_rot, math.log10(lbd)), rel=0)


# y in the span of X: the residual is rounding noise (and the ridge's bias), not a variance to fit
EXACT_FITS = {
    "constant_with_intercept": lambda X: (X[:, :1], np.full(len(X), 3.0)),
    "covariate_combination": lambda X: (X, X @ [2.0, -0.5]),
    "repeated_intercept": lambda X: (np.column_stack([X[:, 0], X[:, 0], X[:, 1]]), 1e6 * X[:, 0]),
    "tiny_units": lambda X: (X, 1e-100 * (X @ [1.0, 4.0])),
}


@pytest.mark.parametrize("case", EXACT_FITS)
def test_exact_fit_is_the_failure_of_a_zero_residual(problem, case):
    P = problem
    X, y = EXACT_FITS[case](P["X"])
    U = P["U"]
    s, xcov, y_rot = P["s"], U.T @ X, U.T @ y
    for x in (-3.0, 0.0, 2.0):
        assert tavrel.ml_loglike_null_f32(s, xcov, y_rot, x) == FAIL
    # every evaluation fails, so the flat objective walks toward the lower bound
    lbd, ml, reml = tavrel.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0)
    assert (ml, reml) == (FAIL, FAIL) and math.log10(lbd) < -4.9
    # the same phenotype off the span by a little noise is an ordinary fit: the profile likelihood of that noise, on
    # the column space of X (on X itself the ridge's bias on the fit of y's mean would outweigh the noise)
    y_off = y + 1e-6 * np.abs(y).max() * np.random.default_rng(1).normal(size=len(y))
    ml = tavrel.ml_loglike_null_f32(s, xcov, U.T @ y_off, 0.0)
    assert ml == pytest.approx(rotated_loglikes(0.0, s, *column_space(xcov, U.T @ y_off))[0], rel=1e-8)
