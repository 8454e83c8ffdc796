"""ai_reml_multi_f64: AI-REML with several dense kernels, against NumPy/SciPy maximisations of the profile REML and
against GEMMA's multi-kernel REML."""
import math
import os
import shutil
import subprocess

import numpy as np
import pytest
from scipy import linalg, optimize

import tavrel

LN_2PI = 1.8378770664093453


def grm(rng, n, m):
    """A genomic relationship matrix from m random standardised genotypes."""
    f = rng.uniform(0.1, 0.5, m)
    g = rng.binomial(2, f, size=(n, m)).astype(float)
    z = (g - 2 * f) / np.sqrt(2 * f * (1 - f))
    return z @ z.T / m


def design(rng, n, p):
    return np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(p - 1)])


def reml_at(kernels, x, y, theta):
    """The profile REML log-likelihood at theta, computed directly from V (the residual last in theta)."""
    n, p = x.shape
    v = sum(t * (k + k.T) / 2 for t, k in zip(theta[:-1], kernels)) + theta[-1] * np.eye(n)
    factor = linalg.cho_factor(v, lower=True)
    vi_x, vi_y = linalg.cho_solve(factor, x), linalg.cho_solve(factor, y)
    c = x.T @ vi_x
    r = y - x @ np.linalg.solve(c, x.T @ vi_y)
    quad = r @ linalg.cho_solve(factor, r)
    logdet_v = 2 * np.log(np.diag(factor[0])).sum()
    const = 0.5 * (n - p) * (math.log(n - p) - 1 - LN_2PI)
    return -0.5 * (logdet_v + np.linalg.slogdet(c)[1] + (n - p) * math.log(quad)) + const


@pytest.fixture(scope="module")
def two_kernels():
    """Two GRMs from genotypes of different chromosomes and a phenotype with both components and a covariate."""
    rng = np.random.default_rng(11)
    n = 200
    k1, k2 = grm(rng, n, 500), grm(rng, n, 400)
    x = design(rng, n, 2)
    y = x @ [1.0, 0.5] + rng.multivariate_normal(np.zeros(n), 2.0 * k1 + 1.0 * k2 + 1.0 * np.eye(n))
    return np.stack([k1, k2]), x, y


def spectral_reml_lambda(k, x, y):
    """The REML-optimal lambda = theta_e / theta_1 of one kernel, by the eigenbasis of K and a bounded search over
    log10 lambda."""
    n, p = x.shape
    s, u = np.linalg.eigh(k)
    xr, yr = u.T @ x, u.T @ y

    def neg_reml(log10_lbd):
        w = 1.0 / (s + 10.0**log10_lbd)
        c = xr.T @ (xr * w[:, None])
        beta = np.linalg.solve(c, xr.T @ (w * yr))
        r = yr - xr @ beta
        return 0.5 * (np.log(s + 10.0**log10_lbd).sum() + np.linalg.slogdet(c)[1] + (n - p) * np.log(r @ (w * r)))

    return 10.0 ** optimize.minimize_scalar(neg_reml, bounds=(-5, 5), method="bounded", options={"xatol": 1e-10}).x


def test_one_kernel_matches_spectral_reml_optimum():
    rng = np.random.default_rng(5)
    n = 250
    k = grm(rng, n, 600)
    x = design(rng, n, 3)
    y = x @ [0.3, 1.0, -1.0] + rng.multivariate_normal(np.zeros(n), 1.5 * k + np.eye(n))
    lbd = spectral_reml_lambda(k, x, y)
    theta, ml, reml, iters, converged = tavrel.ai_reml_multi_f64(k[None], x, y, tol=1e-10)
    assert converged and 1 <= iters < 100
    assert theta.dtype == np.float64 and theta.shape == (2,)
    assert theta[1] / theta[0] == pytest.approx(lbd, rel=1e-4)
    assert reml == pytest.approx(reml_at([k], x, y, theta), abs=1e-8)
    # ML: the same profile without the ln|C| term, over n.
    v = theta[0] * k + theta[1] * np.eye(n)
    vi = np.linalg.inv(v)
    r = y - x @ np.linalg.solve(x.T @ vi @ x, x.T @ vi @ y)
    ml_ref = -0.5 * (np.linalg.slogdet(v)[1] + n * math.log(r @ vi @ r)) + 0.5 * n * (math.log(n) - 1 - LN_2PI)
    assert ml == pytest.approx(ml_ref, abs=1e-8)


def test_two_kernels_match_scipy_reml_optimum(two_kernels):
    kernels, x, y = two_kernels
    best = optimize.minimize(lambda lr: -reml_at(kernels, x, y, [10.0 ** lr[0], 10.0 ** lr[1], 1.0]), [0.0, 0.0],
                             method="Nelder-Mead", options={"xatol": 1e-9, "fatol": 1e-13, "maxiter": 4000})
    theta, _, reml, _, converged = tavrel.ai_reml_multi_f64(kernels, x, y, tol=1e-10)
    assert converged
    np.testing.assert_allclose(theta[:2] / theta[2], 10.0**best.x, rtol=1e-4)
    assert reml >= -best.fun - 1e-9


@pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma is not installed")
def test_reml_not_below_gemma_multi_kernel(two_kernels, tmp_path):
    kernels, x, y = two_kernels
    listing = tmp_path / "kinships.txt"
    names = []
    for i, k in enumerate(kernels):
        np.savetxt(tmp_path / f"k{i}.txt", k, fmt="%.17g", delimiter="\t")
        names.append(str(tmp_path / f"k{i}.txt"))
    listing.write_text("\n".join(names) + "\n")
    np.savetxt(tmp_path / "pheno.txt", y, fmt="%.17g")
    np.savetxt(tmp_path / "cov.txt", x, fmt="%.17g", delimiter="\t")
    subprocess.run(["gemma", "-p", "pheno.txt", "-c", "cov.txt", "-mk", str(listing), "-vc", "2", "-o", "r"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=60)
    log = (tmp_path / "output" / "r.log.txt").read_text()
    line = next(ln for ln in log.splitlines() if ln.startswith("## sigma2 estimates"))
    gemma_theta = np.array([float(v) for v in line.split("=")[1].split()])
    theta, _, reml, _, _ = tavrel.ai_reml_multi_f64(kernels, x, y)
    assert gemma_theta.shape == (3,)
    assert reml >= reml_at(kernels, x, y, gemma_theta) - 1e-6
    np.testing.assert_allclose(theta, gemma_theta, rtol=1e-2)


@pytest.fixture(scope="module")
def just_above_exact():
    rng = np.random.default_rng(21)
    n = 769
    k = grm(rng, n, 300)
    x = design(rng, n, 1)
    y = rng.multivariate_normal(np.zeros(n), k + np.eye(n))
    return k[None], x, y


def test_stochastic_traces_are_seeded_and_switch_at_768(just_above_exact):
    kernels, x, y = just_above_exact
    first = tavrel.ai_reml_multi_f64(kernels, x, y, trace_seed=7)
    again = tavrel.ai_reml_multi_f64(kernels, x, y, trace_seed=7)
    np.testing.assert_array_equal(first[0], again[0])
    assert first[1:] == again[1:]
    exact = tavrel.ai_reml_multi_f64(kernels, x, y, trace_probes=0, tol=1e-10)
    assert exact[0][1] / exact[0][0] == pytest.approx(spectral_reml_lambda(kernels[0], x, y), rel=1e-4)
    other_seed = tavrel.ai_reml_multi_f64(kernels, x, y, trace_seed=8)
    assert not np.array_equal(first[0], exact[0])
    assert not np.array_equal(first[0], other_seed[0])
    # The exact fit reaches the REML optimum; the probes only steer the path, each accepted step still raises REML.
    assert exact[4] and exact[2] >= first[2] - 1e-3
    # At 768 samples the default probes are not used: the same fit as trace_probes=0.
    k768, x768, y768 = kernels[:, :768, :768], x[:768], y[:768].copy()
    default = tavrel.ai_reml_multi_f64(k768, x768, y768)
    forced = tavrel.ai_reml_multi_f64(k768, x768, y768, trace_probes=0)
    np.testing.assert_array_equal(default[0], forced[0])
    assert default[1:] == forced[1:]


def test_kernel_used_through_its_symmetric_part(two_kernels):
    kernels, x, y = two_kernels
    rng = np.random.default_rng(2)
    skewed = kernels + 0.05 * rng.normal(size=kernels.shape)
    a = tavrel.ai_reml_multi_f64(skewed, x, y)
    b = tavrel.ai_reml_multi_f64(skewed.transpose(0, 2, 1), x, y)  # also a strided stack
    c = tavrel.ai_reml_multi_f64(np.ascontiguousarray(skewed.transpose(0, 2, 1)), x, y)
    for other in (b, c):
        np.testing.assert_array_equal(a[0], other[0])
        assert a[1:] == other[1:]
    assert a[4]


def test_identity_kernel_returns_normally(two_kernels):
    kernels, x, y = two_kernels
    n = len(y)
    theta, ml, reml, iters, converged = tavrel.ai_reml_multi_f64(np.stack([kernels[0], np.eye(n)]), x, y,
                                                                 max_iter=30)
    assert theta.shape == (3,) and np.all(theta >= 1e-12)
    assert 1 <= iters <= 30 and isinstance(converged, bool)
    assert math.isfinite(reml) and math.isfinite(ml)
    # Splitting the residual between the identity kernel and theta_e changes nothing in V: REML is the
    # one-kernel optimum.
    one = tavrel.ai_reml_multi_f64(kernels[:1], x, y, tol=1e-10)
    assert reml == pytest.approx(one[2], abs=1e-6)


@pytest.mark.parametrize(
    "shape_k, shape_x, n_y, strided_y, exc, message",
    [
        ((1, 4, 5), (4, 1), 4, False, RuntimeError, "k_stack must be (q, n, n)"),
        ((0, 4, 5), (4, 1), 4, False, RuntimeError, "k_stack must be (q, n, n)"),
        ((0, 4, 4), (4, 1), 4, True, RuntimeError, "k_stack requires at least one kernel"),
        ((1, 4, 4), (4, 1), 5, True, TypeError, "The given array is not contiguous"),
        ((1, 4, 4), (4, 1), 5, False, RuntimeError, "len(y) must equal n in k_stack"),
        ((1, 4, 4), (5, 1), 4, False, RuntimeError, "xcov.n_rows must equal n in k_stack"),
        ((1, 4, 4), (4, 0), 4, False, RuntimeError, "xcov must have at least one column"),
        ((1, 4, 4), (4, 4), 4, False, RuntimeError, "n must be > p in xcov"),
        ((1, 0, 0), (0, 0), 0, False, RuntimeError, "xcov must have at least one column"),
    ],
)
def test_input_errors_in_order(shape_k, shape_x, n_y, strided_y, exc, message):
    y = np.arange(2.0 * n_y)[::2] if strided_y else np.arange(float(n_y))
    with pytest.raises(exc) as info:
        tavrel.ai_reml_multi_f64(np.zeros(shape_k), np.ones(shape_x), y)
    assert str(info.value) == message


def test_binding_refuses_wrong_dimensions():
    with pytest.raises(TypeError, match="k_stack"):
        tavrel.ai_reml_multi_f64(np.eye(3), np.ones((3, 1)), np.zeros(3))
    with pytest.raises(TypeError, match="y"):
        tavrel.ai_reml_multi_f64(np.eye(3)[None], np.ones((3, 1)), np.zeros(3, dtype=np.float32))


def test_p_equal_n_minus_one_runs():
    rng = np.random.default_rng(4)
    n = 6
    theta, *_ = tavrel.ai_reml_multi_f64(grm(rng, n, 50)[None], design(rng, n, n - 1), rng.normal(size=n))
    assert theta.shape == (2,) and np.all(theta >= 1e-12)


def start_theta(kernels, x, y, min_var=1e-12):
    """The start values: max(min_var, v/(q + 1)) in the fit's working units, where y's residual on x has unit mean
    square and each kernel unit mean diagonal, v the sample variance of that residual (1 when it has none); then
    back in the caller's units."""
    n, p = x.shape
    r = y - x @ np.linalg.lstsq(x, y, rcond=None)[0]
    unit = math.sqrt(r @ r / (n - np.linalg.matrix_rank(x))) if r @ r > 1e-24 * (y @ y) else 1.0
    v = np.var(r / unit, ddof=1) if r @ r > 1e-24 * (y @ y) else 1.0
    start = max(min_var, v / (len(kernels) + 1)) * unit**2
    return np.array([start / np.mean(np.diag(k)) for k in kernels] + [start])


def small_problem(n=40, seed=9):
    rng = np.random.default_rng(seed)
    k = grm(rng, n, 80)
    return k[None], design(rng, n, 2), rng.normal(size=n) * 3.0


def test_start_values_and_max_iter_zero():
    kernels, x, y = small_problem()
    theta, ml, reml, iters, converged = tavrel.ai_reml_multi_f64(kernels, x, y, max_iter=0)
    np.testing.assert_allclose(theta, start_theta(kernels, x, y), rtol=1e-12)
    assert math.isnan(ml) and math.isnan(reml) and iters == 0 and converged is False
    # A constant y beside the intercept has no residual: the start is 1/(q + 1) in the kernels' units, and the fit
    # stops at it in iteration 1 as on any evaluation that fails.
    const = np.full(len(y), 3.5)
    two = np.concatenate([kernels, 2.0 * kernels])
    start = tavrel.ai_reml_multi_f64(two, x, const, max_iter=0)[0]
    d = np.mean(np.diag(kernels[0]))
    np.testing.assert_allclose(start, np.array([1 / d, 0.5 / d, 1]) / 3, rtol=1e-15)
    theta, ml, reml, iters, converged = tavrel.ai_reml_multi_f64(two, x, const)
    np.testing.assert_array_equal(theta, start)
    assert math.isnan(ml) and math.isnan(reml) and iters == 1 and converged is False


def boundary_problem():
    """A trait without a kernel component: REML puts theta_1 on its floor."""
    kernels, x, _ = small_problem(n=60, seed=2)
    y = x @ [2.0, 1.0] + np.random.default_rng(100).standard_normal(60)
    return kernels, x, y


@pytest.mark.parametrize("bad_min_var", [0.0, -1.0, float("nan"), float("inf")])
def test_min_var_replacement(bad_min_var):
    """min_var floors each component in the fit's units (a residual of unit mean square, kernels of unit mean
    diagonal): min_var·σ² for the residual and min_var·σ²/d_k for kernel k in the caller's units. A value that is
    not finite and > 0 acts as 1e-12; a positive subnormal is used as given."""
    kernels, x, y = boundary_problem()
    base = tavrel.ai_reml_multi_f64(kernels, x, y)
    unit2 = np.sum((y - x @ np.linalg.lstsq(x, y, rcond=None)[0]) ** 2) / (60 - 2)
    d = np.mean(np.diag(kernels[0]))
    assert base[4] and base[0][0] == pytest.approx(1e-12 * unit2 / d, rel=1e-9)
    got = tavrel.ai_reml_multi_f64(kernels, x, y, min_var=bad_min_var)
    np.testing.assert_array_equal(got[0], base[0])
    assert got[1:] == base[1:]
    assert tavrel.ai_reml_multi_f64(kernels, x, y, min_var=5e-324)[0][0] < 1e-15 * base[0][0]
    # A floor above the start: every component starts on it.
    high = tavrel.ai_reml_multi_f64(kernels, x, y, max_iter=0, min_var=0.75)[0]
    np.testing.assert_allclose(high, [0.75 * unit2 / d, 0.75 * unit2], rtol=1e-12)


@pytest.mark.parametrize("bad_tol", [0.0, -1.0, float("nan"), float("inf")])
def test_tol_replacement(bad_tol):
    kernels, x, y = small_problem()
    ref = tavrel.ai_reml_multi_f64(kernels, x, y, tol=1e-6)
    got = tavrel.ai_reml_multi_f64(kernels, x, y, tol=bad_tol)
    np.testing.assert_array_equal(ref[0], got[0])
    assert ref[1:] == got[1:]


@pytest.mark.parametrize("value", [float("nan"), float("inf")])
def test_non_finite_kernel_stops_in_first_iteration(value):
    kernels, x, y = small_problem()
    kernels = kernels.copy()
    kernels[0, 3, 5] = value
    start = tavrel.ai_reml_multi_f64(kernels, x, y, max_iter=0)[0]
    theta, ml, reml, iters, converged = tavrel.ai_reml_multi_f64(kernels, x, y)
    np.testing.assert_array_equal(theta, start)
    assert math.isnan(ml) and math.isnan(reml) and iters == 1 and converged is False


def test_max_iter_bounds_the_fit():
    kernels, x, y = small_problem(n=120, seed=3)
    full = tavrel.ai_reml_multi_f64(kernels, x, y, tol=1e-12)
    assert full[3] > 1
    one = tavrel.ai_reml_multi_f64(kernels, x, y, max_iter=1, tol=1e-12)
    assert one[3] == 1 and one[4] is False and one[2] <= full[2] + 1e-9


def overcommit_always():
    try:
        return open("/proc/sys/vm/overcommit_memory").read().strip() == "1"
    except OSError:
        return True


@pytest.mark.skipif(overcommit_always(), reason="an unbacked allocation would succeed and then exhaust memory")
@pytest.mark.skipif(bool(os.environ.get("TAVREL_SANITIZE")),
                    reason="the sanitizer ends the process on a failed operator new instead of throwing")
def test_kernel_buffers_that_cannot_be_allocated_raise_memory_error():
    n = 2000
    stack = np.broadcast_to(np.eye(n), (1 << 18, n, n))  # 8 PB once copied; the view itself costs nothing
    with pytest.raises(MemoryError):
        tavrel.ai_reml_multi_f64(stack, np.ones((n, 1)), np.zeros(n), max_iter=0)
