"""AI-REML fits of the null mixed model, against NumPy/SciPy references on simulated kinships."""
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import tavrel

LN_2PI = 1.8378770664093453


# ---- ai_reml_null_f64: references ----------------------------------------------------------------------------

def simulate(n, p, h2, seed, markers=400):
    """Kinship from random genotypes, its eigendecomposition, a design with an intercept and y with heritability
    about h2; returns the dense K, X, y and the rotated (s, xcov, y_rot). The dense references stay at n <= 80:
    above that NumPy's BLAS goes multi-threaded and crawls on a loaded machine."""
    rng = np.random.default_rng(seed)
    geno = rng.binomial(2, rng.uniform(0.1, 0.5, markers), size=(n, markers)).astype(float)
    z = (geno - geno.mean(0)) / np.maximum(geno.std(0), 1e-12)
    k = z @ z.T / markers
    s, u = np.linalg.eigh(k)
    x = np.column_stack([np.ones(n), rng.standard_normal((n, p - 1))])[:, :p]
    g = u @ (np.sqrt(np.clip(s, 0, None)) * rng.standard_normal(n))
    y = x @ rng.uniform(-1, 1, p) + np.sqrt(h2) * g + np.sqrt(1 - h2) * rng.standard_normal(n)
    return k, x, y, (s, np.ascontiguousarray(u.T @ x), u.T @ y)


def dense_profile_reml(lbd, k, x, y):
    """Profile REML over λ up to constants: −0.5·(log|H| + log|XᵀH⁻¹X| + (n−p)·log(yᵀPy)), H = K + λI."""
    n, p = x.shape
    h = k + lbd * np.eye(n)
    hi_x = np.linalg.solve(h, x)
    hi_y = np.linalg.solve(h, y)
    xhx = x.T @ hi_x
    py = hi_y - hi_x @ np.linalg.solve(xhx, x.T @ hi_y)
    return -0.5 * (np.linalg.slogdet(h)[1] + np.linalg.slogdet(xhx)[1] + (n - p) * np.log(y @ py))


def dense_reml_argmax(k, x, y):
    res = minimize_scalar(lambda t: -dense_profile_reml(10.0 ** t, k, x, y), bounds=(-4, 4), method="bounded",
                          options={"xatol": 1e-9})
    return 10.0 ** res.x


def spectral_state(sg, se, s, xcov, y_rot):
    """The evaluation at θ = (σg², σe²): (reml, ml, yᵀPy, dense P)."""
    n, p = xcov.shape
    w = 1.0 / (s * sg + se)
    a = xcov.T @ (w[:, None] * xcov)
    beta = np.linalg.solve(a, xcov.T @ (w * y_rot))
    r = y_rot - xcov @ beta
    ypy = np.sum(w * r * r)
    nu = n - p
    log_v = np.sum(np.log(s * sg + se))
    reml = 0.5 * nu * (np.log(nu) - 1 - LN_2PI) - 0.5 * (np.linalg.slogdet(a)[1] + nu * np.log(ypy) + log_v)
    ml = 0.5 * n * (np.log(n) - 1 - LN_2PI) - 0.5 * (log_v + n * np.log(ypy))
    wx = w[:, None] * xcov
    p_mat = np.diag(w) - wx @ np.linalg.inv(a) @ wx.T
    return reml, ml, ypy, p_mat


def ai_iteration_ref(sg, se, s, xcov, y_rot, min_var=1e-12):
    """One AI iteration with dense P: the AI matrix from PKPy and PPy, the scores from the traces, then the step
    halving; the accepted θ or None."""
    reml, _, _, pm = spectral_state(sg, se, s, xcov, y_rot)
    py = pm @ y_rot
    ky = s * py
    ai = 0.5 * np.array([[ky @ pm @ ky, ky @ pm @ py], [py @ pm @ ky, py @ pm @ py]]) + 1e-10 * np.eye(2)
    score = -0.5 * np.array([np.sum(np.diag(pm) * s) - ky @ py, np.trace(pm) - py @ py])
    delta = np.linalg.solve(ai, score)
    for h in range(24):
        cand = np.maximum(min_var, np.array([sg, se]) + 0.5 ** h * delta)
        if spectral_state(*cand, s, xcov, y_rot)[0] >= reml - 1e-12:
            return cand
    return None


def state_of_result(res, s, xcov, y_rot):
    """θ of a returned fit: λ fixes the ratio, c = yᵀPy/(n−p) the scale (yᵀPy scales as 1/σg² at a fixed λ)."""
    n, p = xcov.shape
    lbd, c = res[0], res[3]
    sg = spectral_state(1.0, lbd, s, xcov, y_rot)[2] / ((n - p) * c)
    return sg, sg * lbd


# ---- ai_reml_null_f64: fits ------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, p, h2, seed", [(80, 1, 0.5, 1), (80, 3, 0.7, 5), (80, 4, 0.8, 6)])
def test_spectral_maximises_dense_reml(n, p, h2, seed):
    k, x, y, (s, xcov, y_rot) = simulate(n, p, h2, seed)
    res = tavrel.ai_reml_null_f64(s, xcov, y_rot)
    lbd, ml, reml, c, c_rho, iterations, converged = res
    assert [type(v) for v in res] == [float] * 5 + [int, bool]
    assert converged and 1 <= iterations < 100
    assert lbd == pytest.approx(dense_reml_argmax(k, x, y), rel=1e-3)
    # At the joint REML optimum the scale is stationary too, which forces yᵀPy = n − p.
    assert c == pytest.approx(1.0, abs=1e-4)
    assert c_rho == pytest.approx(c * lbd, rel=1e-12)
    sg, se = state_of_result(res, s, xcov, y_rot)
    reml_ref, ml_ref, _, _ = spectral_state(sg, se, s, xcov, y_rot)
    assert reml == pytest.approx(reml_ref, rel=1e-8, abs=1e-8)
    assert ml == pytest.approx(ml_ref, rel=1e-8, abs=1e-8)


@pytest.mark.parametrize("n, p, h2, seed", [(80, 1, 0.5, 1), (80, 3, 0.7, 5), (80, 4, 0.8, 6)])
def test_spectral_agrees_with_brent_reml_search(n, p, h2, seed):
    """The Brent REML search over log10 λ finds the same λ; at it the two REML values differ only by the search
    kernel's ridge of 1e-6, and the ML value is the spectral ML kernel's at the returned λ."""
    _, _, _, (s, xcov, y_rot) = simulate(n, p, h2, seed)
    lbd, ml, reml, _, _, _, converged = tavrel.ai_reml_null_f64(s, xcov, y_rot)
    assert converged
    lbd_b, _, reml_b = tavrel.lmm_reml_null_f32(s, xcov, y_rot, -5.0, 5.0, max_iter=200, tol=1e-10)
    assert lbd == pytest.approx(lbd_b, rel=1e-3)
    assert reml == pytest.approx(reml_b, abs=1e-5)
    assert ml == pytest.approx(tavrel.ml_loglike_null_f32(s, xcov, y_rot, np.log10(lbd)), abs=1e-5)


@pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma is not installed")
def test_spectral_ratio_matches_gemma():
    """GEMMA's REML variance components on its related reference panel (intercept only): λ = ve/vg, and at the
    optimum yᵀPy = n − p, so c = 1."""
    stats_tests = str(Path(__file__).parents[1] / "stats")
    sys.path.insert(0, stats_tests)
    try:
        from lmm_reference import gemma_panel, rotated
    finally:
        sys.path.remove(stats_tests)
    panel = gemma_panel()
    rot = rotated(panel)
    lbd, _, _, c, _, _, converged = tavrel.ai_reml_null_f64(rot.s, rot.xcov, rot.y_rot)
    assert converged
    # GEMMA prints vg and ve to six digits: its ratio carries about 1e-5 of rounding
    assert lbd == pytest.approx(panel.null.ve / panel.null.vg, rel=1e-4)
    assert c == pytest.approx(1.0, abs=1e-4)


def residual_start(xcov, y_rot):
    """The start σg² = σe² of a fit: half the sample variance of y_rot's residual on xcov; when that residual has no
    sample variance (a constant), 0.5 in units of its mean square."""
    r = y_rot - xcov @ np.linalg.lstsq(xcov, y_rot, rcond=None)[0] if xcov.shape[1] else y_rot
    var = np.var(r, ddof=1)
    return var / 2 if var > 1e-20 * np.mean(r * r) else 0.5 * np.sum(r * r) / (len(r) - xcov.shape[1])


@pytest.mark.parametrize("constant_y", [False, True], ids=["var_half", "constant"])
def test_spectral_one_iteration_matches_dense_ai_step(constant_y):
    """max_iter=1 stops after one accepted step, not converged, at the θ of the dense AI step from the start
    σg² = σe² = var(r)/2 for y_rot's residual r on xcov (0.5 for a constant y_rot ≡ 1 without covariates: half the
    residual's mean square)."""
    _, _, _, (s, xcov, y_rot) = simulate(80, 2, 0.6, 7)
    if constant_y:
        xcov, y_rot = np.zeros((80, 0)), np.ones(80)
    start = residual_start(xcov, y_rot)
    sg, se = ai_iteration_ref(start, start, s, xcov, y_rot)
    res = tavrel.ai_reml_null_f64(s, xcov, y_rot, max_iter=1)
    assert res[5:] == (1, False)
    reml_ref, ml_ref, ypy, _ = spectral_state(sg, se, s, xcov, y_rot)
    assert res[0] == pytest.approx(se / sg, rel=1e-9)
    assert res[3] == pytest.approx(ypy / (80 - xcov.shape[1]), rel=1e-9)
    assert res[1:3] == pytest.approx((ml_ref, reml_ref), rel=1e-10)


def test_spectral_first_iteration_stop_reports_start():
    """Eigenvalues of 1e12 against a start at λ = 1 make the AI matrix singular (|det| < 1e-18) in the first
    iteration: the fit stops there with the start values σg² = σe² = var(r)/2 and their log-likelihoods."""
    _, _, _, (s, xcov, y_rot) = simulate(60, 1, 0.5, 11)
    s = s * 1e12
    lbd, ml, reml, c, c_rho, iterations, converged = tavrel.ai_reml_null_f64(s, xcov, y_rot)
    assert (iterations, converged) == (1, False)
    start = residual_start(xcov, y_rot)
    reml_ref, ml_ref, ypy, _ = spectral_state(start, start, s, xcov, y_rot)
    assert lbd == 1.0 and c == c_rho
    assert c == pytest.approx(ypy / 59, rel=1e-10)
    assert (ml, reml) == pytest.approx((ml_ref, reml_ref), rel=1e-10)


def test_spectral_replaces_invalid_tol_and_min_var():
    """Pure noise drives σg² to the floor, so min_var shapes every output; tol sets the iteration count."""
    rng = np.random.default_rng(1)
    _, _, _, (s, xcov, _) = simulate(60, 1, 0.5, 1)
    y_rot = rng.standard_normal(60)
    base = tavrel.ai_reml_null_f64(s, xcov, y_rot)
    assert base[0] > 1e9  # σe²/σg² with σg² at the floor 1e-12
    for bad in (0.0, -1.0, np.nan, np.inf):
        assert tavrel.ai_reml_null_f64(s, xcov, y_rot, min_var=bad) == base
        assert tavrel.ai_reml_null_f64(s, xcov, y_rot, tol=bad) == base
    assert tavrel.ai_reml_null_f64(s, xcov, y_rot, min_var=1e-10)[0] < base[0] / 10
    assert tavrel.ai_reml_null_f64(s, xcov, y_rot, tol=1e-2)[5] < base[5]


@pytest.mark.parametrize("design", ["intercept", "covariates", "repeated_column"])
def test_spectral_exact_fit_fails_at_the_start(design):
    """y in the span of X leaves yPy at rounding level rather than 0: the start state fails as for yPy = 0, instead
    of the fit reporting the logarithm of that noise as a likelihood."""
    k, x, y, _ = simulate(60, 2, 0.5, 3)
    s, u = np.linalg.eigh(k)
    if design == "intercept":
        x, y = x[:, :1], np.full(60, 3.0)
    elif design == "covariates":
        y = x @ [1.5, -2.0]
    else:
        x, y = np.column_stack([x, x[:, 1]]), 4.0 * x[:, 1]
    with pytest.raises(RuntimeError, match="^AIREML init failed$"):
        tavrel.ai_reml_null_f64(s, u.T @ x, u.T @ y)
    # a little noise off the span is an ordinary fit
    y = y + 1e-6 * np.random.default_rng(2).standard_normal(60)
    assert np.isfinite(tavrel.ai_reml_null_f64(s, u.T @ x, u.T @ y)[2])


def test_spectral_layouts_and_sizes():
    _, _, _, (s, xcov, y_rot) = simulate(50, 3, 0.5, 5)
    base = tavrel.ai_reml_null_f64(s, xcov, y_rot)
    # A Fortran-ordered or transposed-view xcov is read in row-major order.
    assert tavrel.ai_reml_null_f64(s, np.asfortranarray(xcov), y_rot) == base
    assert tavrel.ai_reml_null_f64(s, np.ascontiguousarray(xcov.T).T, y_rot) == base
    # p = n − 1 leaves one degree of freedom and still fits; no covariate column fits too.
    rng = np.random.default_rng(3)
    for p in (49, 0):
        res = tavrel.ai_reml_null_f64(s, rng.standard_normal((50, p)), y_rot)
        assert np.all(np.isfinite(res[:5])) and res[5] >= 1
    with pytest.raises(RuntimeError) as e:
        tavrel.ai_reml_null_f64(np.zeros(0), np.zeros((0, 0)), np.zeros(0))
    assert str(e.value) == "ai_reml_null_from_spectral: n must be > p_cov"


# ---- ai_reml_null_f64: errors ----------------------------------------------------------------------------------

# One row per failure in the order the entry checks them. Case k carries its own defect and every later one, so a
# case passes only when its check comes before all the later ones.
SPECTRAL_ERRORS = [
    ("type", TypeError, None),
    ("s_strided", TypeError, "The given array is not contiguous"),
    ("y_strided", TypeError, "The given array is not contiguous"),
    ("xcov_rows", RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
    ("s_len", RuntimeError, "len(S) must equal len(y_rot)"),
    ("p_ge_n", RuntimeError, "ai_reml_null_from_spectral: n must be > p_cov"),
    ("max_iter", RuntimeError, "ai_reml_null_from_spectral: max_iter must be > 0"),
    ("y_nonfinite", RuntimeError, "ai_reml_null_from_spectral: y contains non-finite values"),
    ("s_nonfinite", RuntimeError, "ai_reml_null_from_spectral: s contains non-finite values"),
    ("init", RuntimeError, "AIREML init failed"),
]


def spectral_error_case(k):
    rng = np.random.default_rng(k)
    n = 8
    a = {"s": rng.uniform(0.1, 2.0, n), "xcov": np.ones((n, 1)), "y_rot": rng.standard_normal(n), "max_iter": 100}
    defects = {
        "init": lambda: a["s"].__setitem__(0, -1.0),  # V_0 = (s_0 + 1)·h = 0
        "s_nonfinite": lambda: a["s"].__setitem__(1, np.inf),
        "y_nonfinite": lambda: a["y_rot"].__setitem__(0, np.nan),
        "max_iter": lambda: a.__setitem__("max_iter", 0),
        "p_ge_n": lambda: a.__setitem__("xcov", np.ones((n, n))),
        "s_len": lambda: a.__setitem__("s", np.append(a["s"], 1.0)),
        "xcov_rows": lambda: a.__setitem__("xcov", np.vstack([a["xcov"], np.ones((2, a["xcov"].shape[1]))])),
        "y_strided": lambda: a.__setitem__("y_rot", np.repeat(a["y_rot"], 2)[::2]),
        "s_strided": lambda: a.__setitem__("s", np.repeat(a["s"], 2)[::2]),
        "type": lambda: a.__setitem__("s", a["s"].astype(np.float32)),
    }
    for name, _, _ in reversed(SPECTRAL_ERRORS[k:]):
        defects[name]()
    return a


@pytest.mark.parametrize("k", range(len(SPECTRAL_ERRORS)), ids=[c[0] for c in SPECTRAL_ERRORS])
def test_spectral_errors_in_order(k):
    _, exc, msg = SPECTRAL_ERRORS[k]
    a = spectral_error_case(k)
    with pytest.raises(exc) as e:
        tavrel.ai_reml_null_f64(a["s"], a["xcov"], a["y_rot"], max_iter=a["max_iter"])
    if msg is None:
        assert "'s'" in str(e.value)
    else:
        assert str(e.value) == msg
