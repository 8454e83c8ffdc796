"""BayesA, BayesB and BayesCπ on dense and packed genotypes: reproducibility, the pre-decoded route against the
dense chain bit for bit, the streamed route, recovery of simulated effects, the phenotype's units and the covariates'
column space, phenotypes explained to rounding, and the check tables."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import tavrel
from tests.conftest import pack_codes

DENSE = {"A": tavrel.bayesa, "B": tavrel.bayesb, "Cpi": tavrel.bayescpi}
PACKED = {"A": tavrel.bayesa_packed, "B": tavrel.bayesb_packed, "Cpi": tavrel.bayescpi_packed}
TUPLE_LEN = {"A": 6, "B": 8, "Cpi": 8}
MODELS = ["A", "B", "Cpi"]
SHORT = dict(n_iter=30, burnin=10)


def standardized_dense(codes, flip, mean, inv_sd, idx):
    """The standardised matrix (m, len(idx)) in float32, widened: (g - mu)·s per code, missing 0, ends swapped when
    flipped."""
    m = codes.shape[0]
    table = np.zeros((m, 4), dtype=np.float32)
    mu = mean.astype(np.float32)
    s = inv_sd.astype(np.float32)
    lo = (np.float32(0) - mu) * s
    hi = (np.float32(2) - mu) * s
    table[:, 0] = np.where(flip, hi, lo)
    table[:, 2] = (np.float32(1) - mu) * s
    table[:, 3] = np.where(flip, lo, hi)
    sel = codes[:, idx]
    return np.take_along_axis(table, sel.astype(np.int64), axis=1).astype(np.float64)


def make_packed(n_samples=62, m=40, seed=3, missing=0.05):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.1, 0.5, m)
    dos = rng.binomial(2, p[:, None], size=(m, n_samples))
    codes = np.array([0, 2, 3], dtype=np.uint8)[dos]
    codes[rng.random((m, n_samples)) < missing] = 1
    flip = rng.random(m) < 0.3
    called = codes != 1
    d = np.where(codes == 3, 2.0, np.where(codes == 2, 1.0, 0.0))
    d = np.where(flip[:, None], 2.0 - d, d)
    mean = (np.where(called, d, 0).sum(1) / called.sum(1)).astype(np.float32)
    sd = np.sqrt((np.where(called, (d - mean[:, None]) ** 2, 0)).sum(1) / called.sum(1))
    inv_sd = (1.0 / sd).astype(np.float32)
    maf = np.minimum(mean / 2, 1 - mean / 2).astype(np.float32)
    return dict(codes=codes, packed=pack_codes(codes), n_samples=n_samples, flip=flip, maf=maf, mean=mean,
                inv_sd=inv_sd)


@pytest.fixture(scope="module")
def pk():
    d = make_packed()
    rng = np.random.default_rng(11)
    idx = np.arange(d["n_samples"], dtype=np.int64)
    M = standardized_dense(d["codes"], d["flip"], d["mean"], d["inv_sd"], idx)
    beta = np.zeros(M.shape[0])
    beta[:4] = 0.8
    d["y"] = M.T @ beta + rng.normal(0, 1, d["n_samples"]) + 3.0
    d["idx"] = idx
    d["M"] = M
    return d


def packed_args(d, y=None, idx=None):
    return (d["y"] if y is None else y, d["packed"], d["n_samples"], d["flip"], d["maf"], d["mean"], d["inv_sd"],
            d["idx"] if idx is None else idx)


def close(a, b, rtol):
    """Equal within rtol, each array against its largest magnitude (NaN where the other has NaN)."""
    assert len(a) == len(b)
    for u, v in zip(a, b):
        u, v = np.asarray(u, dtype=float), np.asarray(v, dtype=float)
        scale = np.nanmax(np.abs(v)) if v.size and not np.isnan(v).all() else 0.0
        np.testing.assert_allclose(u, v, rtol=rtol, atol=rtol * scale)


def same(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        if isinstance(u, np.ndarray):
            np.testing.assert_array_equal(u, v)
        else:
            assert u == v or (math.isnan(u) and math.isnan(v))


# ---- reproducibility and result shape ----------------------------------------------------------------------------

@pytest.mark.parametrize("model", MODELS)
def test_seeds_results_and_arrays(pk, model):
    for run in (lambda **kw: DENSE[model](pk["y"], pk["M"], **SHORT, **kw),
                lambda **kw: PACKED[model](*packed_args(pk), **SHORT, **kw)):
        r5 = run(seed=5)
        same(r5, run(seed=5))
        r0 = run(seed=0)
        same(r0, run(seed=0))
        assert not np.array_equal(r0[0], r5[0])
        assert not np.array_equal(run()[0], run(seed=None)[0])
        assert len(r5) == TUPLE_LEN[model]
        m = pk["M"].shape[0]
        arrays = [x for x in r5 if isinstance(x, np.ndarray)]
        assert [a.shape for a in arrays] == ([(m,), (1,), (m,)] if model != "Cpi" else [(m,), (1,)])
        assert all(type(x) is float for x in r5 if not isinstance(x, np.ndarray))
        for a in arrays:
            assert a.dtype == np.float64 and a.flags.writeable and a.flags.c_contiguous
            assert not isinstance(a.base, np.ndarray)  # no other array shares its memory
            a[:] = 7.0  # the caller owns it: another call is unaffected
        same(r0, run(seed=0))
        h2_var = r5[5]
        assert h2_var >= 0.0 and 0.0 < r5[4] < 1.0


def test_min_abs_beta_has_no_effect(pk):
    base = tavrel.bayesa(pk["y"], pk["M"], seed=2, **SHORT)
    for v in (0.0, -0.0, 5.0):
        same(base, tavrel.bayesa(pk["y"], pk["M"], seed=2, min_abs_beta=v, **SHORT))
    same(tavrel.bayesa_packed(*packed_args(pk), seed=2, **SHORT),
         tavrel.bayesa_packed(*packed_args(pk), seed=2, min_abs_beta=3.0, **SHORT))


def test_thinning_keeps_the_stated_draws(pk):
    # burnin = 0, thin = 1 keeps all; a thin beyond the chain keeps only iteration burnin (h2_var exactly 0).
    r = tavrel.bayescpi(pk["y"], pk["M"], n_iter=20, burnin=5, thin=100, seed=1)
    assert r[5] == 0.0
    r = tavrel.bayesb(pk["y"], pk["M"], n_iter=20, burnin=0, thin=1, seed=1)
    assert 0.0 <= r[6] <= 1.0 and 0.0 <= r[7] <= pk["M"].shape[0]


# ---- the pre-decoded route is the dense chain bit for bit ----------------------------------------------------------

LAYOUTS = ["plain", "fortran_packed", "strided", "shuffled_idx"]


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("threads", [0, 4])
def test_predecode_equals_dense(pk, model, layout, threads):
    rng = np.random.default_rng(4)
    n_s = pk["n_samples"]
    idx = pk["idx"]
    if layout == "shuffled_idx":
        idx = rng.permutation(n_s)[:50].astype(np.int64)
        idx[-5:] = idx[:5]  # repeats
    n = len(idx)
    y = rng.normal(size=n) + pk["M"][0, idx]
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    packed = pk["packed"]
    rows = [pk["flip"], pk["maf"], pk["mean"], pk["inv_sd"]]
    yy, xx = y, x
    if layout == "fortran_packed":
        packed = np.asfortranarray(packed)
        xx = np.asfortranarray(x)
    if layout == "strided":
        yy = np.repeat(y, 2)[::2]
        xx = np.repeat(x, 2, axis=1)[:, ::2]
        packed = np.repeat(packed, 2, axis=1)[:, ::2]
        rows = [np.repeat(r, 2)[::2] for r in rows]
        assert not (yy.flags.c_contiguous or xx.flags.c_contiguous or packed.flags.c_contiguous)
    M = standardized_dense(pk["codes"], pk["flip"], pk["mean"], pk["inv_sd"], idx)
    want = DENSE[model](y, M, x, seed=5, **SHORT)
    got = PACKED[model](yy, packed, n_s, *rows, idx, xx, threads=threads, seed=5, **SHORT)
    same(want, got)
    if layout == "plain":  # strided dense inputs read in logical order
        same(want, DENSE[model](np.repeat(y, 2)[::2], np.asfortranarray(M), np.asfortranarray(x), seed=5, **SHORT))


# ---- the streamed route ------------------------------------------------------------------------------------------

STREAM_CODE = """
import json, sys
import numpy as np
import tavrel
d = np.load(sys.argv[1])
fns = {"A": tavrel.bayesa_packed, "B": tavrel.bayesb_packed, "Cpi": tavrel.bayescpi_packed}
out = {}
for model, fn in fns.items():
    for threads in (0, 1, 4):
        r = fn(d["y"], d["packed"], int(d["n_samples"]), d["flip"], d["maf"], d["mean"], d["inv_sd"], d["idx"],
               d["x"], n_iter=40, burnin=10, threads=threads, seed=5)
        out[f"{model}/{threads}"] = [np.asarray(v).tolist() for v in r]
y = d["y"].copy()
y[0] = np.nan
try:
    tavrel.bayesa_packed(y, d["packed"], int(d["n_samples"]), d["flip"], d["maf"], d["mean"], d["inv_sd"], d["idx"])
except ValueError as e:
    out["nan"] = str(e)
x = d["x"].copy()
x[:, 1] += 1e4
r = tavrel.bayesa_packed(d["y"] * 1e6, d["packed"], int(d["n_samples"]), d["flip"], d["maf"], d["mean"],
                         d["inv_sd"], d["idx"], x, n_iter=40, burnin=10, seed=5)
out["A/units"] = [np.asarray(v).tolist() for v in r]
json.dump(out, sys.stdout)
"""


def stream_results(tmp_path, data, env):
    path = tmp_path / "data.npz"
    np.savez(path, **data)
    full = dict(os.environ)
    full.update(env)
    proc = subprocess.run([sys.executable, "-c", STREAM_CODE, str(path)], capture_output=True, text=True, env=full,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def streamed_data():
    """380 of 401 samples (the 16-value blocks of the sweep and a tail of 12), 350 markers, two covariates: the
    chain's inputs and the standardised matrix."""
    d = make_packed(n_samples=401, m=350, seed=8)
    rng = np.random.default_rng(2)
    idx = rng.permutation(401)[:380].astype(np.int64)
    M = standardized_dense(d["codes"], d["flip"], d["mean"], d["inv_sd"], idx)
    beta = np.zeros(350)
    beta[rng.choice(350, 8, replace=False)] = 0.5
    y = M.T @ beta + rng.normal(size=380)
    x = np.column_stack([np.ones(380), rng.normal(size=380)])
    data = dict(y=y, packed=d["packed"], n_samples=401, flip=d["flip"], maf=d["maf"], mean=d["mean"],
                inv_sd=d["inv_sd"], idx=idx, x=x)
    return data, M


def test_streamed_route(tmp_path):
    data, M = streamed_data()
    y, x = data["y"], data["x"]
    off = stream_results(tmp_path, data, {"TQ_BAYES_PACKED_PREDECODE": " No "})
    small = stream_results(tmp_path, data, {"TQ_BAYES_PACKED_PREDECODE_MAX_MB": "1", "TQ_BAYES_PACKED_ROW_BLOCK": "8"})
    pre = stream_results(tmp_path, data, {})
    assert stream_results(tmp_path, data, {"TQ_BAYES_PACKED_PREDECODE": "maybe"}) == pre  # unrecognised: on
    assert off["nan"] == small["nan"] == pre["nan"] == "y contains non-finite values"
    for run in (off, pre):
        # y in other units and a covariate shifted far from 0 beside the intercept: the same chain
        units, plain = run["A/units"], run["A/0"]
        b_shifted = np.array(units[1]) / 1e6
        b_shifted[0] += 1e4 * b_shifted[1]
        close([np.array(units[0]) / 1e6, b_shifted, np.array(units[2]) / 1e12, units[3] / 1e12, *units[4:]],
              plain, rtol=1e-8)
    for model in MODELS:
        # threads and the row block change nothing on the streamed route
        assert off[f"{model}/0"] == off[f"{model}/1"] == off[f"{model}/4"] == small[f"{model}/0"]
        assert small[f"{model}/0"] == small[f"{model}/1"] == small[f"{model}/4"]
        assert pre[f"{model}/0"] == pre[f"{model}/4"]
        dense = DENSE[model](y, M, x, n_iter=40, burnin=10, seed=5)
        same([np.asarray(v) if isinstance(v, list) else v for v in pre[f"{model}/0"]], dense)
        # same draws in the same order: only the fixed-effect step rounds differently
        for s, p in zip(off[f"{model}/0"], pre[f"{model}/0"]):
            np.testing.assert_allclose(s, p, rtol=1e-8, atol=1e-12)
        assert off[f"{model}/0"] != pre[f"{model}/0"]


def test_fused_sweep_gives_the_chains_of_separate_blas_calls(tmp_path):
    # Where the processor allows it, a marker's residual update and the next marker's dot product run as one pass;
    # with TAVREL_SIMD=scalar they are separate BLAS calls. Both routes, the streamed one across row blocks.
    data, _ = streamed_data()
    for env in [{}, {"TQ_BAYES_PACKED_PREDECODE": "0", "TQ_BAYES_PACKED_ROW_BLOCK": "7"}]:
        fused = stream_results(tmp_path, data, env)
        assert stream_results(tmp_path, data, dict(env, TAVREL_SIMD="scalar")) == fused


# ---- recovery of simulated effects ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def simulated():
    rng = np.random.default_rng(2024)
    n, m, n_test = 400, 200, 200
    p = rng.uniform(0.1, 0.5, m)
    G = rng.binomial(2, p[:, None], size=(m, n + n_test)).astype(float)
    Z = (G - G.mean(1, keepdims=True)) / G.std(1, keepdims=True)
    beta = np.zeros(m)
    qtl = rng.choice(m, 10, replace=False)
    beta[qtl] = rng.normal(0, 1, 10)
    g = Z.T @ beta
    g *= math.sqrt(0.6) / g[:n].std()
    beta *= math.sqrt(0.6) / (Z.T @ beta)[:n].std()
    y = 1.5 + g + rng.normal(0, math.sqrt(0.4), n + n_test)
    from sklearn.linear_model import RidgeCV
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):  # a shared machine: BLAS threads only slow this small fit down
        ridge = RidgeCV(alphas=np.logspace(-2, 4, 30)).fit(Z[:, :n].T, y[:n])
    acc_ridge = np.corrcoef(ridge.predict(Z[:, n:].T), y[n:])[0, 1]
    return dict(Z=Z, beta=beta, y=y, g=g, n=n, acc_ridge=acc_ridge)


@pytest.mark.parametrize("model", MODELS)
def test_recovers_simulated_effects(simulated, model):
    s = simulated
    n = s["n"]
    Ztr, Zte = s["Z"][:, :n], s["Z"][:, n:]
    r = DENSE[model](s["y"][:n], Ztr, n_iter=2000, burnin=500, seed=9)
    beta_mean, b_mean = r[0], r[1]
    assert np.corrcoef(beta_mean, s["beta"])[0, 1] > 0.8
    assert abs(r[4] - 0.6) < 0.15
    acc = np.corrcoef(Zte.T @ beta_mean + b_mean[0], s["y"][n:])[0, 1]
    assert acc >= s["acc_ridge"] - 0.03
    if model != "A":
        pi_mean, n_in_mean = r[6], r[7]
        assert pi_mean < 0.5
        assert abs(n_in_mean - 200 * pi_mean) < 0.1 * 200 * pi_mean + 6
        # pi is drawn from Beta(counts·prob_in + n_in + 1, m − n_in + counts·(1 − prob_in) + 1) after each sweep
        assert abs(pi_mean - (5 + n_in_mean + 1) / (200 + 10 + 2)) < 0.01


@pytest.mark.parametrize("model", MODELS)
def test_intercept_only(model):
    rng = np.random.default_rng(5)
    n = 500
    y = 4.0 + rng.normal(0, 2.0, n)
    r = DENSE[model](y, np.zeros((0, n)), s0_b=1.0, n_iter=3000, burnin=500, seed=3)
    assert r[0].shape == (0,)
    assert abs(r[1][0] - y.mean()) < 0.05
    rss = ((y - y.mean()) ** 2).sum()
    s0_e = (5.0 + 2) * 0.5 * y.var(ddof=1)
    want = (rss + s0_e) / (n + 5.0 - 3)
    var_e_mean = r[3]
    assert abs(var_e_mean - want) < 0.03 * want


# ---- units and the fixed effects by their column space ------------------------------------------------------------

ROUTES = ["dense", "packed"]


def run_route(route, model, pk, y, x=None, **kw):
    if route == "dense":
        return DENSE[model](y, pk["M"], x, **SHORT, **kw)
    return PACKED[model](*packed_args(pk, y=y), x, **SHORT, **kw)


def in_units_of_y(r, c):
    """A result for y·c in the units of y: effects / c, variances / c² (exact for a power of two)."""
    return [r[0] / c, r[1] / c, r[2] / c ** 2, r[3] / c ** 2, *r[4:]]


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("route", ROUTES)
def test_the_chain_scales_with_the_phenotype(pk, model, route):
    y = pk["y"]
    base = run_route(route, model, pk, y, seed=4)
    for c in (2.0 ** -20, 2.0 ** 20):  # the same chain, to the bit
        same(in_units_of_y(run_route(route, model, pk, y * c, seed=4), c), base)
    for c in (1e-6, 1e-3, 365.0, 1e5, 1e6):  # the same chain, to rounding
        close(in_units_of_y(run_route(route, model, pk, y * c, seed=4), c), base, rtol=1e-8)
    # priors given in the trait's units scale with it: s0_b and s0_e by c², rate0 by 1/c²
    priors = dict(s0_b=0.3, s0_e=2.0, **({} if model == "Cpi" else dict(rate0=4.0)))
    base = run_route(route, model, pk, y, seed=4, **priors)
    c = 1e3
    scaled = {k: v / c ** 2 if k == "rate0" else v * c ** 2 for k, v in priors.items()}
    close(in_units_of_y(run_route(route, model, pk, y * c, seed=4, **scaled), c), base, rtol=1e-8)


@pytest.fixture(scope="module")
def design(pk):
    """Age (20-80) and sex beside the intercept, and a phenotype with their effects."""
    rng = np.random.default_rng(21)
    n = len(pk["y"])
    age = rng.uniform(20, 80, n)
    sex = (rng.random(n) < 0.5).astype(float)
    return dict(one=np.ones(n), age=age, sex=sex, y=pk["y"] + 0.03 * age + 0.5 * sex)


def design_cases(d):
    """(x, y, the plain design's coefficients [1, age, sex] mapped to this design's columns). Only a shift of y
    along the intercept keeps y's variance, from which the priors and the residual variance's start value come."""
    one, age, sex, y = d["one"], d["age"], d["sex"], d["y"]
    nan = np.nan
    sd = y.std()
    return {
        "age x 365": ([one, 365 * age, sex], y, lambda b: [b[0], b[1] / 365, b[2]]),
        "age x 1e6": ([one, 1e6 * age, sex], y, lambda b: [b[0], b[1] / 1e6, b[2]]),
        "age + 1e4": ([one, age + 1e4, sex], y, lambda b: [b[0] - 1e4 * b[1], b[1], b[2]]),
        "age repeated": ([one, age, sex, age], y, lambda b: [b[0], b[1], b[2], nan]),
        "age + sex added": ([one, age, sex, age + sex], y, lambda b: [b[0], b[1], b[2], nan]),
        "dummies": ([one, age, sex, 1 - sex], y, lambda b: [b[0], b[1], b[2], nan]),
        "y + 1e6 SD": ([one, age, sex], y + 1e6 * sd, lambda b: [b[0] + 1e6 * sd, b[1], b[2]]),
    }


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("route", ROUTES)
def test_only_the_column_space_of_x_matters(pk, design, model, route):
    x = np.column_stack([design["one"], design["age"], design["sex"]])
    plain = run_route(route, model, pk, design["y"], x, seed=6)
    for name, (cols, y, coefficients) in design_cases(design).items():
        got = run_route(route, model, pk, y, np.column_stack(cols), seed=6)
        try:
            close(got[:1] + got[2:], plain[:1] + plain[2:], rtol=1e-7)
            np.testing.assert_allclose(got[1], coefficients(plain[1]), rtol=1e-7)
        except AssertionError as e:
            raise AssertionError(name) from e


def test_covariate_effects_are_least_squares_without_markers(design):
    # No markers: the posterior mean of the fixed effects is the least-squares fit, also for a covariate shifted
    # far from 0 beside the intercept (drawn on the raw columns, such a covariate stays near 0).
    one, age, sex, y = design["one"], design["age"], design["sex"], design["y"]
    n = len(y)
    for x in (np.column_stack([one, age, sex]), np.column_stack([one, age + 1e4, sex])):
        b_ls, rss = np.linalg.lstsq(x, y, rcond=None)[:2]
        se = np.sqrt(rss[0] / (n - 3) * np.diag(np.linalg.inv(x.T @ x)))
        for model in MODELS:
            r = DENSE[model](y, np.zeros((0, n)), x, s0_b=1.0, n_iter=1500, burnin=100, seed=2)
            assert np.all(np.abs(r[1] - b_ls) < 0.15 * se), (model, r[1], b_ls)


@pytest.mark.parametrize("model", MODELS)
def test_a_phenotype_explained_to_rounding_fails_as_a_constant(pk, design, model):
    one, age, sex = design["one"], design["age"], design["sex"]
    n = len(age)
    cases = [(np.full(n, v), None) for v in (0.0, 1.0, 0.1, 1 / 3, 2e4 + 0.1)]
    cases += [(np.full(n, 0.1), age[:, None]),  # constant beside a covariate without intercept
              (3 + 0.25 * age - sex, np.column_stack([one, age, sex]))]  # y = Xb
    for y, x in cases:
        for route in ROUTES:
            with pytest.raises(ValueError, match="^S0_b must be positive$"):
                run_route(route, model, pk, y, x, seed=1)
            with pytest.raises(ValueError, match=r"^varE must be positive; check R2$"):
                run_route(route, model, pk, y, x, s0_b=1.0, seed=1)


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("route", ROUTES)
def test_non_finite_inputs_and_too_many_columns(pk, design, model, route):
    y = design["y"]
    n = len(y)
    x = np.column_stack([design["one"], design["age"]])
    for bad in (np.nan, np.inf, -np.inf):
        y_bad, x_bad = y.copy(), x.copy()
        y_bad[5] = bad
        x_bad[7, 1] = bad
        with pytest.raises(ValueError, match="^y contains non-finite values$"):
            run_route(route, model, pk, y_bad, x)
        with pytest.raises(ValueError, match="^x contains non-finite values$"):
            run_route(route, model, pk, y, x_bad)
    for cols in (n, n + 1):
        with pytest.raises(ValueError, match=f"^x has {cols} columns for {n} samples: a fit needs more samples "
                                             "than covariate columns$"):
            run_route(route, model, pk, y, np.random.default_rng(1).normal(size=(n, cols)))


# ---- check tables ------------------------------------------------------------------------------------------------

ORDERED_CHECKS = [
    # (models the row applies to, keyword arguments, message)
    ("ABC", dict(n_iter=100, burnin=100, thin=0, r2=2.0), "n_iter must be > burnin"),
    ("ABC", dict(thin=0, r2=2.0), "thin must be >= 1"),
    ("A", dict(min_abs_beta=-1e-9, r2=2.0), "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for "
                                            "compatibility"),
    ("A", dict(min_abs_beta=float("inf")), "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for "
                                           "compatibility"),
    ("A", dict(min_abs_beta=float("nan")), "min_abs_beta is deprecated/ignored; keep it finite and >= 0 for "
                                           "compatibility"),
    ("ABC", dict(r2=1, df0_b=0.0), "R2 must be in (0, 1)"),
    ("ABC", dict(r2=0.0), "R2 must be in (0, 1)"),
    ("ABC", dict(r2=float("nan")), "R2 must be in (0, 1)"),
    ("ABC", dict(df0_b=0.0, prob_in=2.0), "df0_b and df0_e must be > 0"),
    ("ABC", dict(df0_e=-1.0), "df0_b and df0_e must be > 0"),
    ("AB", dict(shape0=0.0, rate0=1.0, prob_in=0.0), "shape0 must be > 0"),
    ("BC", dict(prob_in=1.0, counts=-1.0), "prob_in must be in (0, 1)"),
    ("BC", dict(prob_in=float("nan")), "prob_in must be in (0, 1)"),
    ("BC", dict(counts=-0.5, s0_b=0.0), "counts must be >= 0"),
    ("C", dict(s0_b=0.0, s0_e=-1.0), "s0_b must be > 0"),
    ("C", dict(s0_e=0.0), "s0_e must be > 0"),
    ("AB", dict(s0_b=0.0), "S0_b must be positive"),
]


def model_kwargs(model, kw):
    drop = {"A": ("prob_in", "counts"), "B": ("min_abs_beta",),
            "Cpi": ("min_abs_beta", "shape0", "rate0")}[model]
    return {k: v for k, v in kw.items() if k not in drop}


@pytest.mark.parametrize("models,kw,msg", ORDERED_CHECKS)
def test_setting_checks(pk, models, kw, msg):
    for model in MODELS:
        if model[0] not in models:
            continue
        args = model_kwargs(model, kw)
        with pytest.raises(ValueError, match=f"^{msg_re(msg)}$"):
            DENSE[model](pk["y"], pk["M"][:, :-1] if msg != "S0_b must be positive" else pk["M"], **args)
        with pytest.raises(ValueError, match=f"^{msg_re(msg)}$"):
            PACKED[model](pk["y"], pk["packed"], 0 if msg != "S0_b must be positive" else pk["n_samples"],
                          pk["flip"], pk["maf"], pk["mean"], pk["inv_sd"], pk["idx"], **args)


def msg_re(text):
    import re
    return re.escape(text)


@pytest.mark.parametrize("model", MODELS)
def test_shape_checks(pk, model):
    y, M = pk["y"], pk["M"]
    n = len(y)
    dense = DENSE[model]
    cases = [
        (lambda: dense(y, M[:, :-1], np.ones((n + 1, 1))), "M cols must match len(y)"),
        (lambda: dense(y, M, np.ones((n + 1, 1))), "X rows must match len(y)"),
        (lambda: dense(y[:1], M[:, :1]), "n must be > 1"),
    ]
    packed = PACKED[model]
    d = pk
    bad_maf = d["maf"][:-1]
    cases += [
        (lambda: packed(y, d["packed"], 0, d["flip"], d["maf"], d["mean"], d["inv_sd"], d["idx"]),
         "n_samples must be > 0"),
        (lambda: packed(y, d["packed"][:, :1], 5, d["flip"], d["maf"], d["mean"], d["inv_sd"], d["idx"]),
         "packed second dimension mismatch: got 1, expected 2 for n_samples=5"),
        (lambda: packed(y, d["packed"], d["n_samples"], d["flip"], bad_maf, d["mean"], d["inv_sd"], d["idx"]),
         "row_flip/row_maf/row_mean/row_inv_sd length must match packed rows"),
        (lambda: packed(y, d["packed"], d["n_samples"], d["flip"], d["maf"], d["mean"], d["inv_sd"],
                        np.array([2, -1], dtype=np.int64)), "sample_indices[1] must be >= 0, got -1"),
        (lambda: packed(y, d["packed"], d["n_samples"], d["flip"], d["maf"], d["mean"], d["inv_sd"],
                        np.array([0, 62], dtype=np.int64)), "sample_indices[1] out of range: 62 >= 62"),
        (lambda: packed(y[:4], d["packed"], d["n_samples"], d["flip"], d["maf"], d["mean"], d["inv_sd"],
                        np.array([0, 1, 2], dtype=np.int64)),
         "sample_indices length mismatch: got 3, expected len(y)=4"),
        (lambda: packed(y, d["packed"], d["n_samples"], d["flip"], d["maf"], d["mean"], d["inv_sd"], d["idx"],
                        np.ones((n + 1, 1))), "X rows must match len(y)"),
        (lambda: packed(y[:1], d["packed"], d["n_samples"], d["flip"], d["maf"], d["mean"], d["inv_sd"],
                        d["idx"][:1]), "n must be > 1"),
    ]
    for call, msg in cases:
        with pytest.raises(ValueError, match=f"^{msg_re(msg)}$"):
            call()


@pytest.mark.parametrize("model", ["B", "Cpi"])
def test_nan_counts_fails_in_the_beta_update(pk, model):
    for call in (lambda: DENSE[model](pk["y"], pk["M"], counts=float("nan"), seed=1),
                 lambda: PACKED[model](*packed_args(pk), counts=float("nan"), seed=1)):
        with pytest.raises(ValueError, match="^alpha is not positive in beta distribution$"):
            call()


def test_sampler_messages(pk):
    y, M = pk["y"], pk["M"]
    const = np.ones_like(y)
    cases = [
        (lambda: tavrel.bayesa(const, M), "S0_b must be positive"),
        (lambda: tavrel.bayesa(const, M, s0_b=1.0), "varE must be positive; check R2"),
        (lambda: tavrel.bayesa(y, np.zeros((0, len(y)))), "MSx must be positive to compute S0_b"),
        (lambda: tavrel.bayesb(y, M, shape0=1.0), "shape0 must be > 1 when rate0 is not provided"),
        (lambda: tavrel.bayesb(y, M, rate0=-1.0), "rate0 must be positive"),
        (lambda: tavrel.bayesa_packed(*packed_args(pk), shape0=1.0), "shape0 must be > 1 when rate0 is not provided"),
        (lambda: tavrel.bayesa(y, M, df0_b=float("nan")),
         "degrees-of-freedom k is not positive in chi-squared distribution"),
    ]
    for call, msg in cases:
        with pytest.raises(ValueError, match=f"^{msg_re(msg)}$"):
            call()
    # with rate0 given, shape0 <= 1 runs
    tavrel.bayesb(y, M, shape0=0.5, rate0=1.0, seed=1, **SHORT)


@pytest.mark.parametrize("model", MODELS)
def test_no_covariates_and_no_markers(pk, model):
    y = pk["y"]
    n = len(y)
    # q = 0: no fixed-effect step, an empty b_mean
    r = DENSE[model](y - y.mean(), pk["M"], np.zeros((n, 0)), seed=1, **SHORT)
    assert r[1].shape == (0,)
    # m = 0 with s0_b: nothing to pre-decode, the streamed chain runs on the intercept alone
    w = pk["packed"].shape[1]
    r = PACKED[model](y, np.zeros((0, w), np.uint8), pk["n_samples"], np.zeros(0, bool), *[np.zeros(0, np.float32)] * 3,
                      pk["idx"], s0_b=1.0, n_iter=400, burnin=100, seed=1)
    assert r[0].shape == (0,) and abs(r[1][0] - y.mean()) < 0.3


def test_binding_errors(pk):
    y, M = pk["y"], pk["M"]
    strided = np.repeat(pk["idx"], 2)[::2]
    for model in MODELS:
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            PACKED[model](*packed_args(pk, idx=strided))
        with pytest.raises(TypeError, match="n_iter"):
            DENSE[model](y, M, n_iter=200.0)
        with pytest.raises(TypeError, match="argument 'y'"):
            PACKED[model](*packed_args(pk, y=y.astype(np.float32)))
        with pytest.raises(TypeError, match="argument 'sample_indices'"):
            PACKED[model](*packed_args(pk, idx=pk["idx"].astype(np.int32)))
        with pytest.raises(OverflowError):
            DENSE[model](y, M, n_iter=-1)
    with pytest.raises(TypeError):
        tavrel.bayesb(y, M, min_abs_beta=0.0)
    # thin=True counts as 1
    same(tavrel.bayesa(y, M, thin=True, seed=3, **SHORT), tavrel.bayesa(y, M, thin=1, seed=3, **SHORT))


def test_signatures():
    assert tavrel.bayescpi.__text_signature__ == (
        "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, counts=10.0, "
        "df0_e=5.0, s0_e=None, seed=None)")
    assert tavrel.bayesa_packed.__text_signature__ == (
        "(y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices, x=None, n_iter=200, "
        "burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, df0_e=5.0, s0_e=None, "
        "min_abs_beta=1e-09, threads=0, seed=None)")


# ---- memory ------------------------------------------------------------------------------------------------------

MEMORY_CODE = """
import json, resource, sys
import numpy as np
import tavrel
n = 2000
rng = np.random.default_rng(1)
def rows(m):
    return (rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8), n, np.zeros(m, bool), np.full(m, 0.3, np.float32),
            np.full(m, 1.0, np.float32), np.ones(m, np.float32), np.arange(n, dtype=np.int64))
y = rng.normal(size=n)
big, small = rows(5000), rows(3500)
# a streamed run first (80 MB of float64 > the 60 MB limit): pools, tables and BLAS buffers exist before the limit
tavrel.bayesa_packed(y, *big, n_iter=2, burnin=1, seed=3)
vm = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
try:
    out = [np.asarray(v).tolist() for v in tavrel.bayesa_packed(y, *small, n_iter=3, burnin=1, seed=3)]
except MemoryError as e:
    out = "MemoryError: " + str(e)
print(json.dumps(out))
"""


@pytest.mark.skipif(bool(os.environ.get("TAVREL_SANITIZE")),
                    reason="the sanitizer's allocator aborts instead of failing an allocation under a memory cap")
def test_memory_fallback_and_block_error():
    def run(limit_mb, env):
        proc = subprocess.run([sys.executable, "-c", MEMORY_CODE, str(limit_mb)], capture_output=True, text=True,
                              env=dict(os.environ, **env), timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    # 56 MB of float64 fit the 60 MB setting, but not the memory left: the run streams instead
    fallback = run(60, {"TQ_BAYES_PACKED_PREDECODE_MAX_MB": "60"})
    assert fallback == run(60, {"TQ_BAYES_PACKED_PREDECODE": "0"})
    assert fallback != run(1000, {"TQ_BAYES_PACKED_PREDECODE_MAX_MB": "60"})
    # a block buffer that cannot be had is a MemoryError
    assert run(10, {"TQ_BAYES_PACKED_PREDECODE": "0"}) == "MemoryError: Bayes packed block buffer: out of memory"
