"""The trait-by-model plans (gwas_trait_model_schedule, gwas_trait_model_dispatch_v2) and the LMM-versus-LM null
decision (gwas_lmm_lm_null_lrt_decision) against statsmodels and SciPy."""
import math
import sys

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import stats

import tavrel

KEYS = ["model", "trait", "trait_idx", "model_idx", "emit_trait_header", "emit_blank_after", "is_farmcpu"]
ROUTED_KEYS = ["model", "route"] + KEYS[1:]


def plan(traits, models, routes=None):
    """The expected plan: traits outer, models inner, flags from the positions."""
    out = []
    for t, trait in enumerate(traits):
        for m, model in enumerate(models):
            e = {"model": model}
            if routes is not None:
                e["route"] = routes[m]
            e.update(trait=trait, trait_idx=t, model_idx=m, emit_trait_header=m == 0,
                     emit_blank_after=m == len(models) - 1 and t != len(traits) - 1, is_farmcpu=model == "farmcpu")
            out.append(e)
    return out


S, D = tavrel.gwas_trait_model_schedule, tavrel.gwas_trait_model_dispatch_v2
MIXED = ["LM", "  lmm\t", "", "BayesB"]

SCHEDULE_CASES = [
    # (entry, models, traits, keywords, expected)
    (S, MIXED, ["t1"], {}, plan(["t1"], ["lm", "lmm", "bayesb"])),
    (D, MIXED, ["t1"], {}, plan(["t1"], ["lm", "lmm"], ["lm_packed", "lmm_packed"])),
    (D, ["farmcpu"], ["a", "b"], {}, []),
    (D, ["farmcpu"], ["a", "b"], {"include_farmcpu": True}, plan(["a", "b"], ["farmcpu"], ["farmcpu"])),
    (S, ["farmcpu"], ["a"], {"include_farmcpu": True}, plan(["a"], ["farmcpu", "farmcpu"])),
    (S, ["FarmCPU", "lm"], ["a"], {}, plan(["a"], ["farmcpu", "lm"])),
    (D, ["FastLMM"], ["a"], {"use_packed_fastlmm": False}, plan(["a"], ["fastlmm"], ["fastlmm_stream"])),
    (D, ["FastLMM"], ["a"], {}, plan(["a"], ["fastlmm"], ["fastlmm_packed"])),
    (D, ["fastlmm", "lm"], ["a"], {"include_farmcpu": np.True_, "use_packed_fastlmm": np.False_},
     plan(["a"], ["fastlmm", "lm", "farmcpu"], ["fastlmm_stream", "lm_packed", "farmcpu"])),
    (S, ("lm", "lmm"), ("a", "b"), {}, plan(["a", "b"], ["lm", "lmm"])),
    (S, ["lm"], ["only"], {"include_farmcpu": True}, plan(["only"], ["lm", "farmcpu"])),
    # Unicode white space trimmed (ideographic space, no-break space); an empty trait stays; trait case kept.
    (S, ["\u3000lm\u00a0"], [" \u2003Height\u00a0 ", ""], {}, plan(["Height", ""], ["lm"])),
    # Only ASCII letters are lower-cased; every repeat of a model or a trait stays.
    (S, ["ÄLM", "lm", "LM", " lm "], ["A", "A", "a"], {}, plan(["A", "A", "a"], ["Älm", "lm", "lm", "lm"])),
    (D, ["lm", "LM", "lmm", "LMM "], ["A"], {},
     plan(["A"], ["lm", "lm", "lmm", "lmm"], ["lm_packed", "lm_packed", "lmm_packed", "lmm_packed"])),
    (S, ["lm"], [], {"include_farmcpu": True}, []),
    (S, ["", " \t"], ["a"], {}, []),
    (D, ["bayesb", "", "gblup"], ["a"], {}, []),
    (S, [], ["a"], {}, []),
]


@pytest.mark.parametrize("fn, models, traits, kw, expected", SCHEDULE_CASES)
def test_schedule_plans(fn, models, traits, kw, expected):
    got = fn(models, traits, **kw)
    assert got == expected
    for e in got:
        assert list(e) == (ROUTED_KEYS if fn is D else KEYS)
        assert all(type(e[k]) is bool for k in ("emit_trait_header", "emit_blank_after", "is_farmcpu"))


@pytest.mark.parametrize("fn", [S, D])
@pytest.mark.parametrize("args, name", [
    (("lm", ["a"]), "models"),
    ((["lm"], "a"), "traits"),
    (([1], ["a"]), "models"),
    ((["lm"], ["a", None]), "traits"),
    ((5, ["a"]), "models"),
    ((["lm"], ["a"], 1), "include_farmcpu"),
])
def test_schedule_binding_errors(fn, args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        fn(*args)


# ---- gwas_lmm_lm_null_lrt_decision ---------------------------------------------------------------------------

DECIDE = tavrel.gwas_lmm_lm_null_lrt_decision
TINY = sys.float_info.min


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20)
    n = 80
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 2, size=n).astype(float), rng.normal(3.0, 2.0, n)])
    y = 1.5 + x @ np.array([0.4, -0.7, 0.2]) + rng.normal(size=n)
    return y, x


def ols_llf(y, x):
    return sm.OLS(y, np.column_stack([np.ones(len(y)), x])).fit().llf


@pytest.mark.parametrize("k", [0, 1, 3])
def test_ll_lm_matches_statsmodels(data, k):
    y, x = data
    x = np.ascontiguousarray(x[:, :k])
    ll = DECIDE(y, x, 0.0)[3]
    assert ll == pytest.approx(ols_llf(y, x), rel=1e-12, abs=0)
    # The smallest accepted sample count, n = k + 2.
    n = k + 2
    ll_small = DECIDE(y[:n].copy(), x[:n].copy(), 0.0)[3]
    assert ll_small == pytest.approx(ols_llf(y[:n], x[:n]), rel=1e-9, abs=0)


@pytest.mark.parametrize("delta", [0.0, -3.0, 1e-9, 0.2, 1.9, 6.0, 40.0, 300.0])
@pytest.mark.parametrize("mixture", [True, False])
def test_statistic_p_value_and_decision(data, delta, mixture):
    y, x = data
    ll = ols_llf(y, x)
    dec, lrt, p, ll_lm = DECIDE(y, x, ll + delta, boundary_mixture=mixture)
    expected_lrt = max(2.0 * (ll + delta - ll_lm), 0.0)
    assert lrt == pytest.approx(expected_lrt, rel=1e-9, abs=1e-9)
    if expected_lrt == 0.0:
        assert (lrt, p) == (0.0, 0.5 if mixture else 1.0)
    else:
        ref = stats.chi2.sf(lrt, 1) * (0.5 if mixture else 1.0)
        assert p == pytest.approx(max(ref, TINY), rel=1e-12, abs=0)
    assert dec is (p >= 0.05)
    for alpha in (1e-300, 0.01, 0.5, 0.99):
        assert DECIDE(y, x, ll + delta, alpha=alpha, boundary_mixture=mixture)[0] is (p >= alpha)


def test_underflow_and_overflow_give_the_smallest_p(data):
    y, x = data
    ll = ols_llf(y, x)
    for mixture in (True, False):
        dec, lrt, p, _ = DECIDE(y, x, ll + 5000.0, alpha=1e-300, boundary_mixture=mixture)
        assert (dec, p) == (False, TINY) and lrt == pytest.approx(10000.0, rel=1e-9)
        # 2·(lmm_ml0 − ll_lm) overflows: an enormous improvement is still evidence, not "no statistic".
        dec, lrt, p, _ = DECIDE(y, x, 1.7e308, alpha=1e-300, boundary_mixture=mixture)
        assert (dec, lrt, p) == (False, math.inf, TINY)


def test_layouts_of_x_cov_give_the_same_result(data):
    y, x = data
    ref = DECIDE(y, np.ascontiguousarray(x), 12.0)
    assert DECIDE(y, np.asfortranarray(x), 12.0) == ref
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3))
    wide[::2, ::3] = x
    assert DECIDE(y, wide[::2, ::3], 12.0) == ref
    assert DECIDE(y, np.ascontiguousarray(x.T).T, 12.0) == ref


def test_singular_design_retries_with_a_ridge(data):
    y, x = data
    ind = x[:, [1]]
    dec, lrt, p, ll = DECIDE(y, np.hstack([ind, ind]), 0.0)
    assert math.isfinite(ll)
    assert ll == pytest.approx(ols_llf(y, ind), rel=1e-7)


def test_decision_error_texts_in_order(data):
    y, x = data
    strided = np.repeat(y, 2)[::2]
    cases = [
        ((y, x, math.nan), {"alpha": 0.0}, RuntimeError, "lmm_ml0 must be finite"),
        ((y, x, -math.inf), {}, RuntimeError, "lmm_ml0 must be finite"),
        ((strided, x[:3], 1.0), {"alpha": 1.0}, RuntimeError, "alpha must be in (0,1)"),
        ((y, x, 1.0), {"alpha": 0.0}, RuntimeError, "alpha must be in (0,1)"),
        ((y, x, 1.0), {"alpha": -0.5}, RuntimeError, "alpha must be in (0,1)"),
        ((y, x, 1.0), {"alpha": math.nan}, RuntimeError, "alpha must be in (0,1)"),
        ((strided, x[:3], 1.0), {}, TypeError, "The given array is not contiguous"),
        ((y, x[:-1], 1.0), {}, RuntimeError, "x_cov rows must equal len(y)"),
        ((y[:4].copy(), x[:4].copy(), 1.0), {}, RuntimeError, "insufficient samples: require n > p_cov + 1"),
        ((y[:1].copy(), x[:1, :0].copy(), 1.0), {}, RuntimeError, "insufficient samples: require n > p_cov + 1"),
        ((np.where(np.arange(len(y)) == 7, np.nan, y), x, 1.0), {}, RuntimeError,
         "failed to compute LM null log-likelihood"),
        ((y, np.where(np.arange(len(y))[:, None] == 3, np.nan, x), 1.0), {}, RuntimeError,
         "failed to compute LM null log-likelihood"),
        ((np.full(len(y), 2.5), x[:, :0].copy(), 1.0), {}, RuntimeError, "failed to compute LM null log-likelihood"),
    ]
    for args, kw, exc, text in cases:
        with pytest.raises(exc) as info:
            DECIDE(*args, **kw)
        assert str(info.value) == text, (args[2], kw)


@pytest.mark.parametrize("args, name", [
    ((np.zeros(5, np.float32), np.zeros((5, 1)), 0.0), "y"),
    ((np.zeros((5, 1)), np.zeros((5, 1)), 0.0), "y"),
    ((np.zeros(5), np.zeros(5), 0.0), "x_cov"),
    ((np.zeros(5), np.zeros((5, 1), np.float32), 0.0), "x_cov"),
    ((np.zeros(5), np.zeros((5, 1)), "a"), "lmm_ml0"),
    ((np.zeros(5), np.zeros((5, 1)), 0.0, 0.05, 1), "boundary_mixture"),
])
def test_decision_binding_errors(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        DECIDE(*args)


@pytest.mark.parametrize("n", [4, 10, 80, 100, 5000])
def test_exact_fit_fails_despite_rounding(n):
    # The normal equations leave beta a few ulps off, so RSS of an exact fit is tiny but rarely exactly 0.
    x = np.linspace(-1.0, 1.0, n)[:, None]
    for c in (2.5, 1.0, 3.0, -7.3, 1e6):
        for y, xc in ((np.full(n, c), x[:, :0].copy()), (c + 2.0 * x[:, 0], x)):
            with pytest.raises(RuntimeError, match="^failed to compute LM null log-likelihood$"):
                DECIDE(y, xc, 0.0)
