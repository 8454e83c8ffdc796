"""Linear-model association to arrays: the covariate inverse, the dense scans and the packed scans, against
statsmodels OLS, NumPy and each other."""
import re

import numpy as np
import pytest
from scipy import stats

import tavrel


@pytest.fixture
def sm():
    """statsmodels, the OLS reference (only the tests that compare with it are skipped without it)."""
    return pytest.importorskip("statsmodels.api")

TINY = 2.2250738585072014e-308


def design(n, q, seed):
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, q - 1))]) if q else np.zeros((n, 0))
    y = rng.normal(size=n) + (x[:, 1] if q > 1 else 0)
    return y, x


def ols(sm, y, x, g):
    """statsmodels fit of y on [X, g]: (params, bse, pvalues)."""
    fit = sm.OLS(y, np.column_stack([x, g.astype(np.float64)])).fit()
    return fit.params, fit.bse, fit.pvalues


def exactly(msg):
    return "^" + re.escape(msg) + "$"


def assert_rel(a, b, rtol=1e-8):
    np.testing.assert_allclose(a, b, rtol=rtol, atol=0)


# ---- glm_ixx_from_x_qr ----------------------------------------------------------------------------------------


def test_ixx_equals_inverse_of_normal_matrix():
    # An intercept column makes the first Householder diagonal negative: the inverse must still be (X'X)^-1.
    y, x = design(60, 4, 1)
    x[:, 2] *= 1e3  # badly scaled columns are the point of avoiding X'X
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    assert ixx.shape == (4, 4) and ixx.dtype == np.float64
    assert_rel(ixx, np.linalg.inv(x.T @ x), rtol=1e-9)
    assert np.array_equal(ixx, ixx.T)
    assert np.array_equal(tavrel.glm_ixx_from_x_qr(np.zeros(60), np.asfortranarray(x)), ixx)
    np.testing.assert_allclose(tavrel.glm_ixx_from_x_qr(np.ones(7), np.ones((7, 1))), [[1 / 7]], rtol=1e-15)


def test_ixx_of_rank_deficient_designs():
    y, x = design(30, 3, 2)
    zero = x.copy()
    zero[:, 1] = 0
    np.testing.assert_allclose(tavrel.glm_ixx_from_x_qr(y, zero), np.linalg.pinv(zero.T @ zero), atol=1e-12)
    dup = np.column_stack([x, x[:, 1]])  # a tiny but non-zero pivot: no error, huge entries
    assert np.all(np.isfinite(tavrel.glm_ixx_from_x_qr(y, dup)))


@pytest.mark.parametrize("n, cols, ylen, msg", [
    (5, 0, 5, "X has zero columns"),
    (0, 0, 0, "X has zero columns"),
    (3, 3, 3, "n too small for LM design: n=3, q0=3"),
    (5, 2, 4, "x rows must equal len(y): rows=5, len(y)=4"),
])
def test_ixx_errors(n, cols, ylen, msg):
    with pytest.raises(RuntimeError, match=exactly(msg)):
        tavrel.glm_ixx_from_x_qr(np.zeros(ylen), np.ones((n, cols)))
    with pytest.raises(TypeError, match="not contiguous"):
        tavrel.glm_ixx_from_x_qr(np.zeros(10)[::2], np.ones((5, 1)))


# ---- glmf32 / glmf32_full -------------------------------------------------------------------------------------


def test_dense_scans_match_statsmodels(sm):
    n, q, m = 120, 3, 6
    y, x = design(n, q, 3)
    rng = np.random.default_rng(4)
    g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    g[1] += rng.normal(size=n).astype(np.float32)
    g[4] = 0  # constant: singular, covariates-only fit in the other columns
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    compact = tavrel.glmf32(y, x, ixx, g)
    full = tavrel.glmf32_full(y, x, ixx, g)
    assert compact.shape == (m, q + 3) and full.shape == (m, 3 * (q + 1))
    for k in range(m):
        if k == 4:
            fit = sm.OLS(y, x).fit()
            assert np.isnan(compact[k, [0, 1, q + 2]]).all() and np.isnan(full[k, 3 * q:]).all()
            assert_rel(compact[k, 2:q + 2], fit.pvalues)
            assert_rel(full[k, 0:3 * q:3], fit.params)
            assert_rel(full[k, 1:3 * q:3], fit.bse)
            continue
        params, bse, pvals = ols(sm, y, x, g[k])
        assert_rel(compact[k, :2], [params[-1], bse[-1]])
        assert_rel(compact[k, 2:], pvals)
        assert_rel(full[k, 0::3], params)
        assert_rel(full[k, 1::3], bse)
        assert_rel(full[k, 2::3], pvals)


def test_dense_scans_without_covariates_and_empty(sm):
    y, _ = design(40, 0, 5)
    g = np.random.default_rng(6).normal(size=(3, 40)).astype(np.float32)
    r = tavrel.glmf32(y, np.zeros((40, 0)), np.zeros((0, 0)), g)
    for k in range(3):
        params, bse, pvals = ols(sm, y, np.zeros((40, 0)), g[k])
        assert_rel(r[k], [params[0], bse[0], pvals[0]])
    assert tavrel.glmf32(y, np.zeros((40, 0)), np.zeros((0, 0)), np.zeros((0, 40), np.float32)).shape == (0, 3)
    assert tavrel.glmf32_full(y, np.zeros((40, 0)), np.zeros((0, 0)), np.zeros((0, 40), np.float32)).shape == (0, 3)


def test_dense_scan_degenerate_fits():
    # A perfect fit gives se 0 and the smallest p-value for every non-zero coefficient; n = q0 + 2 is the
    # smallest accepted sample count.
    x = np.column_stack([np.ones(5), np.arange(5.0)])
    g = np.array([[0, 1, 0, 1, 1]], np.float32)
    y = 2 + 3 * x[:, 1] + 4 * g[0].astype(float)
    r = tavrel.glmf32_full(y, x, tavrel.glm_ixx_from_x_qr(y, x), g)
    np.testing.assert_allclose(r[0, 0::3], [2, 3, 4], atol=1e-12)
    assert np.all(np.abs(r[0, 1::3]) < 1e-6)
    y4, x4 = design(4, 2, 7)
    assert tavrel.glmf32(y4, x4, np.eye(2), np.ones((1, 4), np.float32)).shape == (1, 5)


def odd_strided(a):
    """a copied into a view whose row stride is not a whole number of elements."""
    rows, cols = a.shape
    stride = cols * a.itemsize + 1
    out = np.ndarray(a.shape, a.dtype, np.zeros(rows * stride, np.uint8).data, strides=(stride, a.itemsize))
    out[...] = a
    return out


def test_dense_scan_layouts_threads_and_step_give_identical_results():
    n, m = 50, 37
    y, x = design(n, 3, 8)
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    g = np.random.default_rng(9).integers(0, 3, size=(m, n)).astype(np.float32)
    base = tavrel.glmf32(y, x, ixx, g)
    variants = [
        tavrel.glmf32(y, x, ixx, g, step=0, threads=3),
        tavrel.glmf32(y, x, ixx, g, step=5, threads=1),
        tavrel.glmf32(y, np.asfortranarray(x), np.asfortranarray(ixx), np.asfortranarray(g)),
        tavrel.glmf32(y, x, ixx, np.repeat(g, 2, axis=0)[::2]),
        tavrel.glmf32(y, x, ixx, np.hstack([g, g])[:, :n]),
        tavrel.glmf32(y, x, ixx, np.repeat(g, 2, axis=1)[::-1, ::2][::-1]),
        tavrel.glmf32(y, x, ixx, odd_strided(g)),  # strides of no whole element: read from a copy
    ]
    for v in variants:
        assert np.array_equal(v, base, equal_nan=True)


@pytest.mark.parametrize("case, msg", [
    ("xrows", "X.n_rows must equal len(y)"),
    ("ixx", "ixx must be (q0,q0)"),
    ("g", "G must be shape (m, n) for float32 fast path"),
    ("small", "n too small: require n > q0+1, got n=4, q0=3"),
])
def test_dense_scan_checks(case, msg):
    n = 4 if case == "small" else 10
    y, x = design(n, 3, 10)
    ixx, g = np.eye(3), np.zeros((2, n), np.float32)
    if case == "xrows":
        x = x[:-1]
        ixx = np.eye(5)  # the row check comes first
    elif case == "ixx":
        ixx = np.eye(2)
    elif case == "g":
        g = np.zeros((2, n + 1), np.float32)
    with pytest.raises(RuntimeError, match=exactly(msg)):
        tavrel.glmf32(y, x, ixx, g)
    with pytest.raises(TypeError, match="not contiguous"):
        tavrel.glmf32(np.zeros(2 * n)[::2], x, ixx, g)


# ---- packed scans -------------------------------------------------------------------------------------------


def packed_case(packed_codec, m, n, seed, missing_rate=0.1):
    rng = np.random.default_rng(seed)
    codes = packed_codec.random_codes(m, n, seed, missing_rate)
    codes[0] = 3  # constant row
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.05, 0.5, m).astype(np.float32)
    maf[1] = np.nan  # missing calls of this row decode to 0
    maf[2] = -0.25
    return codes, packed_codec.pack(codes, garbage_seed=seed), flip, maf


def decoded(packed_codec, codes, flip, maf):
    """Dense float32 rows as the packed scans decode them: missing -> max(2*maf, 0), NaN maf -> 0."""
    fill = np.where(np.isnan(maf) | (maf < 0), 0, 2 * maf.astype(np.float64))
    return packed_codec.dosages(codes, flip, fill).astype(np.float32)


def test_packed_scans_decode_and_test_like_the_dense_scan(packed_codec, sm):
    m, n_samples = 23, 37
    codes, packed, flip, maf = packed_case(packed_codec, m, n_samples, 11)
    sel = np.array([5, 3, 3, 0, 36, 20, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 30, 31, 2], np.int64)  # repeats too
    y, x = design(len(sel), 3, 12)
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    dense = decoded(packed_codec, codes, flip, maf)[:, sel]
    ref = tavrel.glmf32(y, x, ixx, dense)
    got = tavrel.glmf32_packed(y, x, ixx, packed, n_samples, flip, maf, sample_indices=sel)
    assert np.array_equal(got, ref, equal_nan=True)
    assoc = tavrel.glmf32_packed_assoc(y, x, ixx, packed, n_samples, flip, maf, sample_indices=sel, step=4,
                                       threads=2)
    assert assoc.shape == (m, 4)
    assert np.isnan(assoc[0]).all()
    assert np.array_equal(assoc[:, :2], ref[:, :2], equal_nan=True)
    assert np.array_equal(assoc[:, 2], ref[:, -1], equal_nan=True)
    # plrt: the chi-square(1) tail of n*ln(RSS0/RSS1) of the two nested statsmodels fits.
    rss0 = sm.OLS(y, x).fit().ssr
    for k in range(1, m):
        lr = len(y) * np.log(rss0 / sm.OLS(y, np.column_stack([x, dense[k]])).fit().ssr)
        assert_rel(assoc[k, 3], stats.chi2.sf(lr, 1), rtol=1e-7)


def test_packed_scan_all_samples_fast_path(packed_codec):
    m, n = 9, 30
    codes, packed, flip, maf = packed_case(packed_codec, m, n, 13)
    y, x = design(n, 2, 14)
    ixx = tavrel.glm_ixx_from_x_qr(y, x)
    ref = tavrel.glmf32(y, x, ixx, decoded(packed_codec, codes, flip, maf))
    for kw in ({}, {"sample_indices": np.arange(n, dtype=np.int64)}):
        got = tavrel.glmf32_packed(y, x, ixx, np.asfortranarray(packed), n, flip, maf, step=0, **kw)
        assert np.array_equal(got, ref, equal_nan=True)
    assert tavrel.glmf32_packed_assoc(y, x, ixx, packed[:0], n, flip[:0], maf[:0]).shape == (0, 4)


@pytest.mark.parametrize("step, every, expect", [
    (10000, 0, [(10000, 25000), (20000, 25000), (25000, 25000)]),
    (10000, 5000, [(10000, 25000), (20000, 25000), (25000, 25000)]),
    (10000, 3000, [(25000, 25000)]),
    (0, 0, None),  # step 0 is step 1: a report after every row
])
def test_packed_assoc_progress(packed_codec, step, every, expect):
    m, n = (25000, 6) if step else (7, 6)
    packed = packed_codec.pack(np.random.default_rng(1).integers(0, 4, size=(m, n)))
    y, x = design(n, 1, 15)
    calls = []
    tavrel.glmf32_packed_assoc(y, x, np.eye(1) / n, packed, n, np.zeros(m, bool), np.full(m, 0.3, np.float32),
                               step=step, progress_callback=lambda d, t: calls.append((d, t)), progress_every=every)
    assert calls == (expect if expect is not None else [(k, m) for k in range(1, m + 1)])


def test_packed_assoc_callback_failures(packed_codec):
    n = 6
    packed = packed_codec.pack(np.zeros((5, n), np.uint8))
    y, x = design(n, 1, 16)
    args = (y, x, np.eye(1) / n, packed, n, np.zeros(5, bool), np.full(5, 0.3, np.float32))

    def boom(done, total):
        raise ValueError(f"stop at {done}")

    with pytest.raises(ValueError, match="stop at 2"):
        tavrel.glmf32_packed_assoc(*args, step=2, progress_callback=boom)
    with pytest.raises(TypeError):
        tavrel.glmf32_packed_assoc(*args, progress_callback=42)


@pytest.mark.parametrize("case, exc, msg", [
    ("n0", RuntimeError, "n_samples must be > 0"),
    ("ycontig", TypeError, "The given array is not contiguous"),
    ("width", RuntimeError, "packed second dimension mismatch: got 2, expected 3 for n_samples=10"),
    ("flipcontig", TypeError, "The given array is not contiguous"),
    ("fliplen", RuntimeError, "row_flip length mismatch: got 3, expected 4"),
    ("maflen", RuntimeError, "row_maf length mismatch: got 5, expected 4"),
    ("sampneg", RuntimeError, "sample_indices[1] must be >= 0, got -1"),
    ("sampnone", RuntimeError, "sample_indices length mismatch: got 10, expected len(y)=9"),
    ("samplen", RuntimeError, "sample_indices length mismatch: got 2, expected len(y)=10"),
    ("xrows", RuntimeError, "X.n_rows must equal len(y)"),
    ("ixx", RuntimeError, "ixx must be (q0,q0)"),
    ("small", RuntimeError, "n too small: require n > q0+1, got n=3, q0=2"),
])
def test_packed_scan_checks(packed_codec, case, exc, msg):
    n_samples, m = 10, 4
    y, x = design(10, 2, 17)
    ixx, packed = np.eye(2), np.zeros((m, 3), np.uint8)
    flip, maf = np.zeros(m, bool), np.zeros(m, np.float32)
    kw = {}
    if case == "n0":
        n_samples, packed = 0, np.zeros((m, 0), np.uint8)
    elif case == "ycontig":
        y = np.zeros(20)[::2]
    elif case == "width":
        packed = np.zeros((m, 2), np.uint8)
    elif case == "flipcontig":
        flip = np.zeros(2 * m, bool)[::2]
    elif case == "fliplen":
        flip = flip[:3]
    elif case == "maflen":
        maf = np.zeros(5, np.float32)
    elif case == "sampneg":
        kw["sample_indices"] = np.array([0, -1], np.int64)
    elif case == "sampnone":
        y, x = y[:9], x[:9]
    elif case == "samplen":
        kw["sample_indices"] = np.array([0, 1], np.int64)
    elif case == "xrows":
        x = x[:9]
    elif case == "ixx":
        ixx = np.eye(3)
    elif case == "small":
        y, x = y[:3], x[:3]
        kw["sample_indices"] = np.array([0, 1, 2], np.int64)
    for fn in (tavrel.glmf32_packed_assoc, tavrel.glmf32_packed):
        with pytest.raises(exc, match=exactly(msg)):
            fn(y, x, ixx, packed, n_samples, flip, maf, **kw)


@pytest.mark.parametrize("strided, short, msg", [
    # Strided per-row arrays are refused, not copied, after the row width check.
    ("maf", None, "The given array is not contiguous"),
    ("maf", "width", "packed second dimension mismatch: got 2, expected 3 for n_samples=10"),
    # A strided sample_indices is refused only after the per-row arrays' lengths (and the table texts).
    ("samples", None, "The given array is not contiguous"),
    ("samples", "maf", "row_maf length mismatch: got 3, expected 4"),
    ("samples", "pos", "TSV metadata length mismatch: rows=4, chrom=4, pos=3, allele0=4, allele1=4"),
])
def test_packed_strided_arguments_in_check_order(tmp_path, packed_codec, strided, short, msg):
    n_samples, m = 10, 4
    y, x = design(10, 2, 19)
    packed = np.zeros((m, 2 if short == "width" else 3), np.uint8)
    flip, maf = np.zeros(m, bool), np.zeros(3 if short == "maf" else m, np.float32)
    chrom, pos, a0, a1 = ["1"] * m, list(range(3 if short == "pos" else m)), ["A"] * m, ["G"] * m
    kw = {}
    if strided == "maf":
        maf = np.zeros(2 * len(maf), np.float32)[::2]
    else:
        kw["sample_indices"] = np.arange(2 * n_samples, dtype=np.int64)[::2]
    exc = TypeError if "contiguous" in msg else RuntimeError
    entries = [lambda: tavrel.glmf32_packed_assoc_to_tsv(y, x, None, packed, n_samples, flip, maf, chrom, pos, a0, a1,
                                                         str(tmp_path / "o.tsv"), **kw)]
    if short != "pos":
        entries += [lambda: fn(y, x, np.eye(2), packed, n_samples, flip, maf, **kw)
                    for fn in (tavrel.glmf32_packed_assoc, tavrel.glmf32_packed)]
    for call in entries:
        with pytest.raises(exc, match=exactly(msg)):
            call()
    assert not (tmp_path / "o.tsv").exists()


def test_packed_missing_fill_beyond_float_range(packed_codec):
    # 2·maf is formed in double precision: a maf of 2e38 fills missing calls with 4e38, which no float holds.
    n = 10
    codes = np.array([[0, 2, 3, 1, 0, 2, 2, 3, 0, 2]], np.uint8)
    y, x = design(n, 1, 18)
    got = tavrel.glmf32_packed_assoc(y, x, np.eye(1) / n, packed_codec.pack(codes), n, np.zeros(1, bool),
                                     np.array([2e38], np.float32))[0]
    g = np.choose(codes[0], [0.0, 2 * float(np.float32(2e38)), 1.0, 2.0])
    gc = g - g.mean()
    beta = gc @ y / (gc @ gc)
    resid = y - y.mean() - beta * gc
    np.testing.assert_allclose(got[:2], [beta, np.sqrt(resid @ resid / (n - 2) / (gc @ gc))], rtol=1e-6)
