"""Mixed-model chunk scans on rotated variants: the REML scan (lambda per variant) and the fixed-ratio scan."""
import math
import re

import numpy as np
import pytest
from scipy import stats

import tavrel
from lmm_numpy import LN2PI, brent, column_space, rotated_loglikes, simulated_kinship_problem

NAN = float("nan")


@pytest.fixture(scope="module")
def problem():
    """Rotated data with one variant of real effect (row 0), a chunk of 24 rotated variants (float32), and the
    null fit (its x and ML)."""
    P = simulated_kinship_problem(n=90, p=2, m=300, seed=4)
    U, G = P["U"], P["G"][:, :24]
    Gc = G - G.mean(0)
    y = P["y"] + 1.0 * Gc[:, 0]
    y_rot = U.T @ y
    g_rot = np.ascontiguousarray((U.T @ Gc).T, dtype=np.float32)
    lbd, ml, _ = tavrel.lmm_reml_null_f32(P["s"], P["xcov"], y_rot, -5.0, 5.0)
    return dict(s=P["s"], xcov=P["xcov"], y_rot=y_rot, g=g_rot, x0=math.log10(lbd), nullml=ml)


def erfc_wald(beta, se):
    if not (math.isfinite(beta) and math.isfinite(se) and se > 0):
        return 1.0
    return min(1.0, max(2.2250738585072014e-308, math.erfc(abs(beta / se) / math.sqrt(2))))


def chi2_lrt(ml_alt, nullml):
    lrt = 2.0 * (ml_alt - nullml)
    return 1.0 if not (math.isfinite(lrt) and lrt > 0) else max(2.2250738585072014e-308, stats.chi2.sf(lrt, 1))


# ---- fixed-ratio scan ------------------------------------------------------------------------------------------

def fixed_ratio_replay(s, xcov, y, x, G, nullml):
    """The fixed-ratio test in NumPy: float32 weights, the ridged covariate block, the variant through its Schur
    complement; rows (beta, se, p_wald, p_lrt, ml_alt)."""
    n, p = xcov.shape
    v = s + 10.0 ** x
    w = (1.0 / v).astype(np.float32).astype(np.float64)
    lv = float(np.sum(np.log(v)))
    c_ml = (math.log(n) - 1 - LN2PI) * n * 0.5
    A = xcov.T @ (xcov * w[:, None]) + 1e-6 * np.eye(p)
    c = xcov.T @ (w * y)
    ywy = float(np.sum(w * y * y))
    beta0 = np.linalg.solve(A, c)
    q0 = float(c @ beta0)
    rows = []
    for g in np.asarray(G, np.float64):
        a = xcov.T @ (w * g)
        d = float(g @ (w * g) - a @ np.linalg.solve(A, a))
        if not (math.isfinite(d) and d > 1e-12):
            rows.append((NAN, NAN, NAN, 1.0, NAN))
            continue
        num = float(y @ (w * g) - a @ beta0)
        beta = num / d
        rss1 = max(ywy - (num * num / d + q0), 0.0)
        se = math.sqrt(rss1 / (n - p - 1) / d)
        ml_alt = -0.5 * (n * math.log(rss1) + lv) + c_ml if rss1 > 0 else NAN
        rows.append((beta, se, erfc_wald(beta, se), chi2_lrt(ml_alt, nullml), ml_alt))
    return np.array(rows)


def gls_at(s, xcov, y, x, g, ridge=0.0):
    """Float64 generalised least squares of [X | g] at lambda = 10**x, `ridge` added to the diagonal of every design
    column (the REML kernels' 1e-6; none for the fixed-ratio scan): (beta_g, se_g)."""
    D = np.column_stack([xcov, g])
    n, d = D.shape
    w = 1.0 / (s + 10.0 ** x)
    A = D.T @ (D * w[:, None]) + ridge * np.eye(d)
    beta = np.linalg.solve(A, D.T @ (w * y))
    r = y - D @ beta
    rss = float(np.sum(w * r * r))
    return beta[-1], math.sqrt(rss / (n - d) * np.linalg.inv(A)[-1, -1])


def test_fixed_ratio_equals_numpy_replay_and_gls(problem):
    P = problem
    s, xcov, y, g, x = P["s"], P["xcov"], P["y_rot"], P["g"], P["x0"]
    nullml = tavrel.ml_loglike_null_f32(s, xcov, y, x)
    out = tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g, nullml=nullml)
    ref = fixed_ratio_replay(s, *column_space(xcov, y), x, g, nullml)  # the scan's covariates: their column space
    assert out.shape == (len(g), 4) and out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_allclose(out[:, :2], ref[:, :2], rtol=1e-8)
    # p-values: the erfc rule of the module's own beta/se, and chi2.sf of 2(ml_alt - nullml) with ml_alt from RSS1
    np.testing.assert_allclose(out[:, 2], [erfc_wald(b, e) for b, e in out[:, :2]], rtol=1e-12)
    np.testing.assert_allclose(out[:, 2], ref[:, 2], rtol=1e-6)
    np.testing.assert_allclose(out[:, 3], ref[:, 3], rtol=1e-6)
    assert out[0, 2] < 1e-6 and out[0, 3] < 1e-6  # the variant with an effect
    for i in range(len(g)):
        beta, se = gls_at(s, xcov, y, x, g[i].astype(np.float64))
        assert out[i, 0] == pytest.approx(beta, rel=1e-5, abs=1e-5 * se)
        assert out[i, 1] == pytest.approx(se, rel=1e-5)
    # without nullml: the same three columns, also when None is given
    three = tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g)
    assert three.shape == (len(g), 3)
    assert np.array_equal(three, out[:, :3])
    assert np.array_equal(tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g, nullml=None), three)
    # a null ML above every alternative's: every p_lrt is 1
    assert np.all(tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g, nullml=1e9)[:, 3] == 1.0)


def test_fixed_ratio_float32_weights_are_visible(problem):
    # Recomputed with float64 weights the results differ in the low digits (the replay's float32 weights match).
    P = problem
    s, xcov, y, g, x = P["s"], P["xcov"], P["y_rot"], P["g"][:4], P["x0"]
    out = tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g)
    betas64 = [gls_at(s, xcov, y, x, row.astype(np.float64))[0] for row in g]
    assert not np.allclose(out[:, 0], betas64, rtol=1e-10, atol=0)


def test_fixed_ratio_without_covariates_is_the_closed_form(problem):
    P = problem
    s, y, g, x = P["s"], P["y_rot"], P["g"][:6], 0.3
    n = len(s)
    out = tavrel.lmm_assoc_chunk_f32(s, np.zeros((n, 0)), y, x, g)
    w = (1.0 / (s + 10.0 ** x)).astype(np.float32).astype(np.float64)
    for i, row in enumerate(g.astype(np.float64)):
        gg, gy = row @ (w * row), y @ (w * row)
        assert out[i, 0] == pytest.approx(gy / gg, rel=1e-10)
        rss1 = y @ (w * y) - gy * gy / gg
        assert out[i, 1] == pytest.approx(math.sqrt(rss1 / (n - 1) / gg), rel=1e-8)


def test_fixed_ratio_untestable_variants():
    # Powers of two throughout: s + lambda = 2^k with lambda = 1, so the float32 weights and every sum are exact.
    n = 6
    s = np.array([1.0, 3.0, 7.0, 1.0, 3.0, 0.0])
    y = np.array([1.0, -2.0, 3.0, 1.0, 0.0, 2.0])
    g = np.array([np.zeros(n), y, [1, 2, NAN, 0, 0, 1], [0.5, 1, 0, 1, 0, 2]], np.float32)
    out = tavrel.lmm_assoc_chunk_f32(s, np.zeros((n, 0)), y, 0.0, g, nullml=-5.0)
    # all-zero variant (d = 0) and a NaN value: (NaN, NaN, NaN), p_lrt 1
    assert np.all(np.isnan(out[[0, 2], :3])) and np.all(out[[0, 2], 3] == 1.0)
    # the variant that is y itself: RSS1 = 0, so se 0 and both p-values 1
    assert out[1, 0] == 1.0 and out[1, 1] == 0.0 and out[1, 2] == 1.0 and out[1, 3] == 1.0
    assert np.all(np.isfinite(out[3])) and 0 < out[3, 2] < 1


def test_fixed_ratio_layouts_and_threads(problem):
    P = problem
    s, xcov, y, g, x, ml = P["s"], P["xcov"], P["y_rot"], P["g"], P["x0"], P["nullml"]
    ref = tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g, nullml=ml)
    wide = np.zeros((g.shape[0], 2 * g.shape[1]), np.float32)
    wide[:, 1::2] = g
    for layout in (np.asfortranarray(g), wide[:, 1::2], np.ascontiguousarray(g[::-1])[::-1]):
        assert ref.tobytes() == tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, layout, nullml=ml).tobytes()
    for threads in (1, 8):
        assert ref.tobytes() == tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, g, threads=threads, nullml=ml).tobytes()
    # a single covariate column in Fortran order is also C-ordered, so it is accepted
    x1 = np.asfortranarray(xcov[:, :1])
    assert np.array_equal(tavrel.lmm_assoc_chunk_f32(s, x1, y, x, g),
                          tavrel.lmm_assoc_chunk_f32(s, np.ascontiguousarray(x1), y, x, g))
    n = len(s)
    assert tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, np.zeros((0, n), np.float32)).shape == (0, 3)
    assert tavrel.lmm_assoc_chunk_f32(s, xcov, y, x, np.zeros((0, n), np.float32), nullml=ml).shape == (0, 4)


# ---- REML scan -------------------------------------------------------------------------------------------------

def test_reml_scan_equals_numpy_search_and_kernel(problem):
    P = problem
    s, xcov, y, g, ml0 = P["s"], P["xcov"], P["y_rot"], P["g"][:10], P["nullml"]
    low, high, tol, max_iter = -4.0, 4.0, 1e-2, 50
    out = tavrel.lmm_reml_chunk_f32(s, xcov, y, low, high, g, nullml=ml0)
    assert out.shape == (10, 4) and out.dtype == np.float64 and out.flags.c_contiguous
    for i, row in enumerate(g.astype(np.float64)):
        x_ref, _ = brent(lambda x: -rotated_loglikes(x, s, xcov, y, row)[1], low, high, tol, max_iter)
        beta, se = gls_at(s, xcov, y, x_ref, row, ridge=1e-6)
        assert abs(out[i, 0] - beta) <= 1e-3 * se
        assert out[i, 1] == pytest.approx(se, rel=1e-3)
        assert out[i, 2] == erfc_wald(out[i, 0], out[i, 1])
        ml_alt = rotated_loglikes(x_ref, s, xcov, y, row)[0]
        assert out[i, 3] == pytest.approx(chi2_lrt(ml_alt, ml0), rel=1e-4)
    assert out[0, 2] < 1e-6 and out[0, 3] < 1e-6
    three = tavrel.lmm_reml_chunk_f32(s, xcov, y, low, high, g)
    assert three.shape == (10, 3) and np.array_equal(three, out[:, :3])
    assert np.array_equal(tavrel.lmm_reml_chunk_f32(s, xcov, y, low, high, g, nullml=None), three)
    assert np.all(tavrel.lmm_reml_chunk_f32(s, xcov, y, low, high, g[:3], nullml=1e9)[:, 3] == 1.0)


def test_reml_scan_edge_cases(problem):
    P = problem
    s, xcov, y, g = P["s"], P["xcov"], P["y_rot"], P["g"][:5]
    n = len(s)
    # max_iter = 0: every variant at the midpoint only
    out = tavrel.lmm_reml_chunk_f32(s, xcov, y, -3.0, 1.0, g, max_iter=0)
    for i, row in enumerate(g.astype(np.float64)):
        beta, se = gls_at(s, *column_space(xcov, y), -1.0, row, ridge=1e-6)
        assert out[i, 0] == pytest.approx(beta, rel=1e-8, abs=1e-10)
        assert out[i, 1] == pytest.approx(se, rel=1e-8)
    # an all-zero variant: fitted through the ridge, beta 0, finite se, p_wald 1
    zero = tavrel.lmm_reml_chunk_f32(s, xcov, y, -3.0, 3.0, np.zeros((1, n), np.float32), nullml=P["nullml"])
    assert zero[0, 0] == 0.0 and math.isfinite(zero[0, 1]) and zero[0, 1] > 0 and zero[0, 2] == 1.0
    # p + 1 = n independent columns is not refused: every row is (NaN, NaN, 1), p_lrt 1 (p >= n is: ValueError)
    k = 4
    wide = np.column_stack([xcov[:k], np.eye(k)[:, 1]])
    out = tavrel.lmm_reml_chunk_f32(s[:k], wide, y[:k], -1.0, 1.0, g[:, :k], nullml=-3.0)
    assert np.all(np.isnan(out[:, :2])) and np.all(out[:, 2:] == 1.0)
    assert tavrel.lmm_reml_chunk_f32(s, xcov, y, -1.0, 1.0, np.zeros((0, n), np.float32)).shape == (0, 3)
    assert tavrel.lmm_reml_chunk_f32(s, xcov, y, -1.0, 1.0, np.zeros((0, n), np.float32), nullml=0.0).shape == (0, 4)


def test_reml_scan_layouts_and_threads(problem):
    P = problem
    s, xcov, y, g, ml = P["s"], P["xcov"], P["y_rot"], P["g"], P["nullml"]
    ref = tavrel.lmm_reml_chunk_f32(s, xcov, y, -4.0, 4.0, g, nullml=ml)
    wide = np.zeros((g.shape[0], 2 * g.shape[1]), np.float32)
    wide[:, ::2] = g
    for gl, xl in ((np.asfortranarray(g), xcov), (wide[:, ::2], np.asfortranarray(xcov)), (g, xcov[::-1][::-1])):
        assert ref.tobytes() == tavrel.lmm_reml_chunk_f32(s, xl, y, -4.0, 4.0, gl, nullml=ml).tobytes()
    for threads in (1, 8):
        got = tavrel.lmm_reml_chunk_f32(s, xcov, y, -4.0, 4.0, g, threads=threads, nullml=ml)
        assert ref.tobytes() == got.tobytes()


# ---- errors, in the order the entries check them ---------------------------------------------------------------

def _strided(v):
    out = np.zeros(2 * len(v), v.dtype)
    out[::2] = v
    return out[::2]


REML_CHECKS = [
    ("strided_s", TypeError, "The given array is not contiguous"),
    ("strided_y", TypeError, "The given array is not contiguous"),
    ("xcov_rows", RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
    ("len_s", RuntimeError, "len(S) must equal len(y_rot)"),
    ("g_cols", RuntimeError, "g_rot_chunk must be (m_chunk, n)"),
    ("bounds", RuntimeError, "low must be < high"),
    ("pool", RuntimeError, "tbb pool: cannot start 1000000000 worker threads"),
]

ASSOC_CHECKS = [
    ("strided_s", TypeError, "The given array is not contiguous"),
    ("strided_y", TypeError, "The given array is not contiguous"),
    ("xcov_rows", RuntimeError, "Xcov.n_rows must equal len(y_rot)"),
    ("len_s", RuntimeError, "len(S) must equal len(y_rot)"),
    ("g_cols", RuntimeError, "g_rot_chunk must be (m, n)"),
    ("too_few_samples", RuntimeError, "n must be > p_cov+1"),
    ("lbd", RuntimeError, "invalid log10_lbd"),
    ("xcov_fortran", RuntimeError, "xcov must be contiguous (C-order)"),
    ("nonpositive_weight", RuntimeError, "non-positive s[i]+lbd"),
    ("pool", RuntimeError, "tbb pool: cannot start 1000000000 worker threads"),
]


def _broken_args(broken, n=8, bounds=(2.0, -1.0), log10_lbd=400.0):
    """Arguments of a scan with the named faults (the case's own and every later one); `bounds` and `log10_lbd`
    are the faulty values."""
    rng = np.random.default_rng(1)
    s = rng.uniform(0.1, 2.0, n - 1 if "len_s" in broken else n)
    if "nonpositive_weight" in broken:
        s[3] = -5.0
    y = rng.normal(size=n)
    rows = n - 1 if "xcov_rows" in broken else n
    if "too_few_samples" in broken:
        xcov = rng.normal(size=(rows, n - 1))
    else:
        xcov = rng.normal(size=(rows, 2))
    if "xcov_fortran" in broken:
        xcov = np.asfortranarray(xcov)
    g = rng.normal(size=(3, n + 1 if "g_cols" in broken else n)).astype(np.float32)
    return dict(s=_strided(s) if "strided_s" in broken else s, xcov=xcov,
                y_rot=_strided(y) if "strided_y" in broken else y, g_rot_chunk=g,
                threads=10 ** 9 if "pool" in broken else 0, bounds=bounds if "bounds" in broken else (-1.0, 1.0),
                log10_lbd=log10_lbd if "lbd" in broken else 0.0)


# Each case breaks its own check and every later one, so the first failing check is the one reported; the last
# two cases of each table are the other faulty values of the same check.
@pytest.mark.parametrize("step, bounds", [(i, (2.0, -1.0)) for i in range(len(REML_CHECKS))] +
                         [(5, (1.0, 1.0)), (5, (NAN, 1.0))])
def test_reml_scan_errors_in_order(step, bounds):
    _, exc, message = REML_CHECKS[step]
    a = _broken_args({c[0] for c in REML_CHECKS[step:]}, bounds=bounds)
    with pytest.raises(exc, match="^" + re.escape(message)):
        tavrel.lmm_reml_chunk_f32(a["s"], a["xcov"], a["y_rot"], *a["bounds"], a["g_rot_chunk"],
                                  threads=a["threads"])


@pytest.mark.parametrize("step, log10_lbd", [(i, 400.0) for i in range(len(ASSOC_CHECKS))] +
                         [(6, -400.0), (6, NAN)])
def test_fixed_ratio_scan_errors_in_order(step, log10_lbd):
    _, exc, message = ASSOC_CHECKS[step]
    a = _broken_args({c[0] for c in ASSOC_CHECKS[step:]}, log10_lbd=log10_lbd)
    with pytest.raises(exc, match="^" + re.escape(message)):
        tavrel.lmm_assoc_chunk_f32(a["s"], a["xcov"], a["y_rot"], a["log10_lbd"], a["g_rot_chunk"],
                                   threads=a["threads"], nullml=0.0)


def test_binding_refuses_other_element_types(problem):
    P = problem
    g64 = P["g"].astype(np.float64)
    with pytest.raises(TypeError, match="argument 'g_rot_chunk'"):
        tavrel.lmm_reml_chunk_f32(P["s"], P["xcov"], P["y_rot"], -1.0, 1.0, g64)
    with pytest.raises(TypeError, match="argument 'g_rot_chunk'"):
        tavrel.lmm_assoc_chunk_f32(P["s"], P["xcov"], P["y_rot"], 0.0, g64[0].astype(np.float32))
