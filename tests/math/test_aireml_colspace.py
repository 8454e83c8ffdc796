"""The AI-REML fits depend only on X's column space, on y's variation and on nothing's units: y in other units or
shifted by X·b, a covariate rescaled or shifted beside the intercept and redundant columns give the plain design's
answer; a phenotype X explains (to rounding) gives no fit; NaN or inf in y or X is refused."""
import math

import numpy as np
import pytest

import tavrel

N = 200


@pytest.fixture(scope="module")
def panel():
    """200 samples, a GRM of 1,000 markers and its eigenbasis, age (20-80 years), sex (0/1), and two traits with
    mean 5: a polygenic one and one whose REML h² lies on its boundary (no kernel component)."""
    rng = np.random.default_rng(1)
    f = rng.uniform(0.05, 0.5, 1000)
    z = (rng.binomial(2, f, size=(N, 1000)) - 2 * f) / np.sqrt(2 * f * (1 - f))
    k = z @ z.T / 1000
    s, u = np.linalg.eigh(k)
    age, sex = rng.uniform(20, 80, N), rng.integers(0, 2, N).astype(float)
    x = np.column_stack([np.ones(N), age, sex])
    g = u @ (np.sqrt(np.clip(s, 0, None)) * rng.standard_normal(N))
    fixed = 5 + 0.02 * age + 0.3 * sex
    traits = {"polygenic": fixed + g / np.std(g) + rng.standard_normal(N),
              "boundary": fixed + np.random.default_rng(100).standard_normal(N)}
    return dict(k=k, s=s, u=u, x=x, age=age, sex=sex, traits=traits)


def null_fit(pn, x, y, s=None):
    """ai_reml_null_f64 on the eigen-rotated data."""
    return tavrel.ai_reml_null_f64(pn["s"] if s is None else s, np.ascontiguousarray(pn["u"].T @ x), pn["u"].T @ y)


def multi_fit(pn, x, y, k=None, **kw):
    return tavrel.ai_reml_multi_f64((pn["k"] if k is None else k)[None], x, y, **kw)


def heritability(theta, k):
    vg = theta[0] * np.mean(np.diag(k))
    return vg / (vg + theta[1])


# ---- units --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("trait", ["polygenic", "boundary"])
@pytest.mark.parametrize("c", [1e-12, 1e-6, 1e-3, 1e3, 1e6, 1e12])
def test_phenotype_units_change_nothing_but_the_scale(panel, trait, c):
    """y·c: the same λ and h² in the same number of iterations, converged; variance components scale by c², and the
    log-likelihoods are those of the data in its new units (ML − n·ln c, REML − (n − p)·ln c)."""
    x, y = panel["x"], panel["traits"][trait]
    lbd, ml, reml, cc, _, iters, conv = null_fit(panel, x, y)
    assert conv
    got = null_fit(panel, x, y * c)
    assert got[0] == pytest.approx(lbd, rel=1e-6) and got[3] == pytest.approx(cc, rel=1e-9)
    assert got[5:] == (iters, True)
    assert got[1] == pytest.approx(ml - N * math.log(c), abs=1e-6)
    assert got[2] == pytest.approx(reml - (N - 3) * math.log(c), abs=1e-6)

    theta, ml, reml, iters, conv = multi_fit(panel, x, y)
    assert conv
    got = multi_fit(panel, x, y * c)
    np.testing.assert_allclose(got[0], theta * c * c, rtol=1e-6)
    assert heritability(got[0], panel["k"]) == pytest.approx(heritability(theta, panel["k"]), abs=1e-6)
    assert got[3:] == (iters, True)
    assert got[1] == pytest.approx(ml - N * math.log(c), abs=1e-6)
    assert got[2] == pytest.approx(reml - (N - 3) * math.log(c), abs=1e-6)


def spectral_reml(lbd, s, xr, yr):
    """The profile REML log-likelihood over λ up to a constant, in NumPy from the rotated data."""
    w = 1.0 / (s + lbd)
    c = xr.T @ (w[:, None] * xr)
    r = yr - xr @ np.linalg.solve(c, xr.T @ (w * yr))
    return -0.5 * (np.sum(np.log(s + lbd)) + np.linalg.slogdet(c)[1] + (len(yr) - xr.shape[1]) * np.log(r @ (w * r)))


def test_reference_values_and_the_boundary(panel):
    """λ of the polygenic trait is the Brent REML search's (unit-free itself); the boundary trait's REML rises with
    λ all the way, and both fits put its kernel component on the floor."""
    x, u, s = panel["x"], panel["u"], panel["s"]
    xr = np.ascontiguousarray(u.T @ x)
    y = panel["traits"]["polygenic"]
    lbd_b = tavrel.lmm_reml_null_f32(s, xr, u.T @ y, -5.0, 5.0, max_iter=200, tol=1e-10)[0]
    assert null_fit(panel, x, y)[0] == pytest.approx(lbd_b, rel=1e-4)
    theta = multi_fit(panel, x, y)[0]
    assert theta[1] / theta[0] == pytest.approx(lbd_b, rel=1e-4)
    y = panel["traits"]["boundary"]
    grid = [spectral_reml(10.0**t, s, xr, u.T @ y) for t in range(-2, 13)]
    assert np.all(np.diff(grid) > -1e-9)
    assert null_fit(panel, x, y)[0] > 1e10
    assert heritability(multi_fit(panel, x, y)[0], panel["k"]) < 1e-10


def test_kernel_units_change_only_its_component(panel):
    """K·c: the same h² and residual component in the same iterations; the kernel's component scales by 1/c."""
    x, y, k = panel["x"], panel["traits"]["polygenic"], panel["k"]
    theta, _, reml, iters, conv = multi_fit(panel, x, y)
    for c in (1e-6, 1e6):
        got = multi_fit(panel, x, y, k=k * c)
        np.testing.assert_allclose(got[0], theta / [c, 1.0], rtol=1e-6)
        assert got[2] == pytest.approx(reml, abs=1e-6) and got[3:] == (iters, conv)


@pytest.mark.parametrize("c", [1e-300, 1e300])
def test_far_outside_the_range_no_fit_claims_convergence(panel, c):
    """Squares of y·1e±300 leave float64: the spectral fit fails at its start, the several-kernel fit stops there."""
    x, y = panel["x"], panel["traits"]["polygenic"] * c
    with pytest.raises(RuntimeError, match="^AIREML init failed$"):
        null_fit(panel, x, y)
    assert multi_fit(panel, x, y)[4] is False


# ---- the column space -----------------------------------------------------------------------------------------

DESIGNS = ["y + 1e6 SD", "y + X b", "age in days", "age x 1e6", "age + 1e4", "age repeated", "age + sex added",
           "dummies", "second constant", "zero column"]


def design(pn, case):
    """(X, shift of y) of a case: y shifted, or the column space of the plain [1, age, sex] written otherwise."""
    one, age, sex, x = np.ones(N), pn["age"], pn["sex"], pn["x"]
    return {
        "y + 1e6 SD": (x, 1e6 * np.std(pn["traits"]["polygenic"]) * one),
        "y + X b": (x, x @ [1e3, -40.0, 7.0]),
        "age in days": (np.column_stack([one, 365 * age, sex]), 0),
        "age x 1e6": (np.column_stack([one, 1e6 * age, sex]), 0),
        "age + 1e4": (np.column_stack([one, age + 1e4, sex]), 0),
        "age repeated": (np.column_stack([x, age]), 0),
        "age + sex added": (np.column_stack([x, age + sex]), 0),
        "dummies": (np.column_stack([x, one - sex]), 0),
        "second constant": (np.column_stack([x, 2 * one]), 0),
        "zero column": (np.column_stack([x, 0 * one]), 0),
    }[case]


@pytest.mark.parametrize("trait", ["polygenic", "boundary"])
@pytest.mark.parametrize("case", DESIGNS)
def test_same_column_space_same_fit(panel, trait, case):
    x0, y0 = panel["x"], panel["traits"][trait]
    x, shift = design(panel, case)
    y = y0 + shift
    plain, got = null_fit(panel, x0, y0), null_fit(panel, x, y)
    assert got[0] == pytest.approx(plain[0], rel=1e-4)
    assert got[1] == pytest.approx(plain[1], abs=1e-6)  # ML does not see how X is written
    assert got[6] is plain[6] is True
    plain, got = multi_fit(panel, x0, y0), multi_fit(panel, x, y)
    np.testing.assert_allclose(got[0], plain[0], rtol=1e-4, atol=1e-4 * plain[0].max())
    assert got[1] == pytest.approx(plain[1], abs=1e-6)
    assert got[4] is plain[4] is True


# ---- a phenotype X explains, and non-finite inputs ---------------------------------------------------------------

@pytest.mark.parametrize("value", [0.0, 1.0, 0.1, 1 / 3, 2e4 + 0.1])
@pytest.mark.parametrize("design", ["intercept", "covariates"])
def test_explained_phenotype_gives_no_fit(panel, value, design):
    """A constant y beside the intercept, or y = X·b to rounding: the spectral fit fails at its start, the
    several-kernel fit returns its start values with NaN log-likelihoods, not converged."""
    x = panel["x"][:, :1] if design == "intercept" else panel["x"]
    y = np.full(N, value) if design == "intercept" else x @ [value, value / 7, -value]
    with pytest.raises(RuntimeError, match="^AIREML init failed$"):
        null_fit(panel, x, y)
    start = multi_fit(panel, x, y, max_iter=0)[0]
    theta, ml, reml, iters, conv = multi_fit(panel, x, y)
    np.testing.assert_array_equal(theta, start)
    assert math.isnan(ml) and math.isnan(reml) and (iters, conv) == (1, False)


@pytest.mark.parametrize("where", ["y", "xcov"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_phenotype_or_covariate_is_refused(panel, where, value):
    """The spectral fit keeps its own RuntimeError for y_rot and refuses xcov with a ValueError; the several-kernel
    fit refuses either with a ValueError naming the argument, before any fitting."""
    x, y = panel["x"].copy(), panel["traits"]["polygenic"].copy()
    xr, yr = np.ascontiguousarray(panel["u"].T @ x), panel["u"].T @ y
    (y if where == "y" else x[:, 1])[17] = value
    (yr if where == "y" else xr[:, 1])[17] = value
    if where == "y":
        with pytest.raises(RuntimeError, match="^ai_reml_null_from_spectral: y contains non-finite values$"):
            tavrel.ai_reml_null_f64(panel["s"], xr, yr)
    else:
        with pytest.raises(ValueError, match="^xcov contains non-finite values$"):
            tavrel.ai_reml_null_f64(panel["s"], xr, yr)
    for max_iter in (0, 100):
        with pytest.raises(ValueError, match=f"^{where} contains non-finite values$"):
            multi_fit(panel, x, y, max_iter=max_iter)
