"""Low-rank (FaST-LMM) REML null fit: against the full-rank fit, dense NumPy likelihoods with the low-rank kinship,
the Brent steps, and its checks."""
import math
import re

import numpy as np
import pytest

import tavrel
from lmm_numpy import brent, dense_loglikes, low_rank_loglikes, low_rank_problem, simulated_kinship_problem

FAIL = -1e100


@pytest.fixture(scope="module")
def problem():
    return simulated_kinship_problem(n=120, p=2)


@pytest.fixture(scope="module")
def low_rank(problem):
    return low_rank_problem(problem, 20)


LOW_RANK_ARGS = ("s", "u1tx", "u2tx", "u1ty", "u2ty")


def fit(L, low, high, **kw):
    return tavrel.fastlmm_reml_null_f32(*(L[key] for key in LOW_RANK_ARGS), low, high, **kw)


def projected_loglikes(L, x):
    return low_rank_loglikes(x, *(L[key] for key in LOW_RANK_ARGS))


@pytest.mark.parametrize("x", [-2.0, -0.4, 0.0, 0.9, 2.5])
def test_full_rank_equals_the_spectral_fit(problem, x):
    P = problem
    n, p = P["xcov"].shape
    full = dict(s=P["s"], u1tx=P["xcov"], u2tx=np.zeros((n, p)), u1ty=P["y_rot"], u2ty=np.zeros(n))
    lbd, ml, reml = fit(full, x - 1.0, x + 1.0, max_iter=0)
    lbd_ref, ml_ref, reml_ref = tavrel.lmm_reml_null_f32(P["s"], P["xcov"], P["y_rot"], x - 1.0, x + 1.0, max_iter=0)
    assert lbd == lbd_ref == 10.0 ** ((x - 1.0 + (x + 1.0)) * 0.5)
    assert ml == pytest.approx(ml_ref, rel=1e-9)
    assert reml == pytest.approx(reml_ref, rel=1e-9)


@pytest.mark.parametrize("x", [-2.0, -0.4, 0.0, 0.9, 2.5])
def test_low_rank_equals_dense_likelihoods(problem, low_rank, x):
    mid = (x - 0.5 + (x + 0.5)) * 0.5
    ml_ref, reml_ref = dense_loglikes(low_rank["K1"], problem["X"], problem["y"], mid)
    lbd, ml, reml = fit(low_rank, x - 0.5, x + 0.5, max_iter=0)  # the midpoint only
    assert lbd == 10.0 ** mid
    assert ml == pytest.approx(ml_ref, rel=1e-8)
    assert reml == pytest.approx(reml_ref, rel=1e-8)
    # the reference on the projections, which the search tests use, agrees with the dense one
    assert projected_loglikes(low_rank, mid) == pytest.approx((ml_ref, reml_ref), rel=1e-8)


def test_search_follows_the_brent_steps(low_rank):
    for low, high, tol, max_iter in [(-5.0, 5.0, 1e-2, 50), (-3.0, 4.0, 1e-8, 100), (0.5, 3.0, -1e-3, 20)]:
        x_ref, f_ref = brent(lambda x: -projected_loglikes(low_rank, x)[1], low, high, tol, max_iter)
        lbd, ml, reml = fit(low_rank, low, high, max_iter=max_iter, tol=tol)
        assert math.log10(lbd) == pytest.approx(x_ref, abs=1e-6)
        assert reml == pytest.approx(-f_ref, rel=1e-8)
        assert ml == pytest.approx(projected_loglikes(low_rank, math.log10(lbd))[0], rel=1e-8)
    assert fit(low_rank, -5.0, 5.0) == fit(low_rank, -5.0, 5.0, max_iter=50, tol=0.01, model="add")


def test_points_without_a_valid_ratio_count_as_failures(low_rank):
    # 10**x underflows to 0 everywhere: nothing can be evaluated
    assert repr(fit(low_rank, -400.0, -350.0)) == repr((0.0, float("nan"), FAIL))
    # a negative eigenvalue is accepted: every point with lambda <= 0.5 fails, and the search moves away from them
    s = low_rank["s"].copy()
    s[-1] = -0.5
    L = dict(low_rank, s=s)
    x_ref, f_ref = brent(lambda x: -projected_loglikes(L, x)[1], -2.0, 2.0, 1e-2, 50)
    lbd, ml, reml = fit(L, -2.0, 2.0)
    assert lbd > 0.5 and math.log10(lbd) == pytest.approx(x_ref, abs=1e-6)
    assert reml == pytest.approx(-f_ref, rel=1e-8)
    _, ml_mid, reml_mid = fit(L, -2.0, -0.5, max_iter=0)
    assert math.isnan(ml_mid) and reml_mid == FAIL


@pytest.mark.parametrize("k", [20, 120])
def test_exact_fit_fails_at_every_point(problem, k):
    # y in the span of X leaves a residual of rounding noise and the ridge's bias: no point can be evaluated, as
    # for a residual of 0, instead of the logarithm of that noise passing for a likelihood
    X = problem["X"]
    for y in (np.full(len(X), 3.0), X @ [1.0, -2.0]):
        L = low_rank_problem(dict(problem, y=y), k)
        lbd, ml, reml = fit(L, -5.0, 5.0)
        assert math.isnan(ml) and reml == FAIL and math.log10(lbd) < -4.9
    # a little noise off the span is an ordinary fit: the likelihoods of that noise (without the ridge, whose bias
    # on a fit of y's mean would outweigh the noise)
    y = X @ [1.0, -2.0] + 1e-6 * np.random.default_rng(4).normal(size=len(X))
    L = low_rank_problem(dict(problem, y=y), k)
    _, ml, reml = fit(L, -1.0, 1.0, max_iter=0)
    assert (ml, reml) == pytest.approx(low_rank_loglikes(0.0, *(L[key] for key in LOW_RANK_ARGS), ridge=0.0),
                                       rel=1e-8)


def test_low_rank_model_text_and_degrees_of_freedom(low_rank):
    ref = fit(low_rank, -2.0, 2.0)
    assert fit(low_rank, -2.0, 2.0, model="DOM") == ref
    assert fit(low_rank, -2.0, 2.0, model="Het") == ref
    rng = np.random.default_rng(5)
    k, p = 2, 2
    args = [np.array([1.5, 0.5]), rng.normal(size=(k, p)), None, rng.normal(size=k), None, -1.0, 1.0]
    for n, ok in [(p + 1, True), (p, False)]:
        args[2], args[4] = rng.normal(size=(n, p)), rng.normal(size=n)
        if ok:
            lbd, ml, reml = tavrel.fastlmm_reml_null_f32(*args)
            assert math.isfinite(ml) and math.isfinite(reml)
        else:
            with pytest.raises(RuntimeError, match="^n must be > p$"):
                tavrel.fastlmm_reml_null_f32(*args)


def test_layouts_give_identical_results(low_rank):
    ref = fit(low_rank, -3.0, 3.0)
    L = {key: low_rank[key] for key in LOW_RANK_ARGS}

    def strided(v):
        out = np.zeros(2 * len(v))
        out[::2] = v
        view = out[::2]
        assert not view.flags.c_contiguous
        return view

    assert fit(dict(L, u1tx=np.asfortranarray(L["u1tx"])), -3.0, 3.0) == ref
    assert fit(dict(L, u2tx=np.asfortranarray(L["u2tx"])), -3.0, 3.0) == ref
    assert fit(dict(L, s=strided(L["s"])), -3.0, 3.0) == ref
    assert fit(dict(L, u1ty=strided(L["u1ty"]), u2ty=strided(L["u2ty"])), -3.0, 3.0) == ref
    assert fit(dict(L, u1ty=L["u1ty"][::-1].copy()[::-1]), -3.0, 3.0) == ref  # negative stride


# The checks in their order: each case combines its own fault with the faults of every later check (where the two
# can coexist), so the call must report the earliest.
ORDER = ["bounds", "model", "empty_s", "u1tx_rows", "u1ty_len", "no_column", "columns", "u2tx_rows", "dof",
         "rank"]
MESSAGES = {
    "bounds": "low must be < high",
    "model": "model must be one of: add, dom, rec, het",
    "empty_s": "empty s",
    "u1tx_rows": "u1tx rows must equal len(s)",
    "u1ty_len": "u1ty len must equal len(s)",
    "no_column": "u1tx must have at least 1 column",
    "columns": "u1tx and u2tx must have same column count",
    "u2tx_rows": "u2tx rows must equal len(u2ty)",
    "dof": "n must be > p",
    "rank": "k must be <= n",
}


@pytest.mark.parametrize("case, bounds", [(c, (0.5, 0.5)) for c in ORDER] +
                         [("bounds", (2.0, 1.0)), ("bounds", (float("nan"), 1.0)), ("bounds", (0.0, float("nan")))])
def test_errors_in_order(case, bounds):
    on = set(ORDER[ORDER.index(case):])
    rng = np.random.default_rng(1)
    low, high = bounds if "bounds" in on else (-1.0, 1.0)
    model = "addx" if "model" in on else "add"
    p1 = 0 if "no_column" in on else 2
    n = p1 if "dof" in on else 6
    ks = 0 if "empty_s" in on else (n + 1 if "rank" in on else 3)
    k1 = ks + 1 if "u1tx_rows" in on else ks
    ky = ks + 2 if "u1ty_len" in on else ks
    p2 = p1 + 1 if "columns" in on else p1
    nx = n + 1 if "u2tx_rows" in on else n
    args = (np.abs(rng.normal(size=ks)), rng.normal(size=(k1, p1)), rng.normal(size=(nx, p2)),
            rng.normal(size=ky), rng.normal(size=n), low, high)
    with pytest.raises(RuntimeError, match="^" + re.escape(MESSAGES[case]) + "$"):
        tavrel.fastlmm_reml_null_f32(*args, model=model)


def test_binding_refuses_other_element_types(low_rank):
    L = low_rank
    with pytest.raises(TypeError, match="argument 'u2ty'"):
        tavrel.fastlmm_reml_null_f32(L["s"], L["u1tx"], L["u2tx"], L["u1ty"], L["u2ty"].astype(np.float32), 0., 1.)
    with pytest.raises(TypeError, match="argument 'u1tx'"):
        tavrel.fastlmm_reml_null_f32(L["s"], L["s"], L["u2tx"], L["u1ty"], L["u2ty"], 0., 1.)
